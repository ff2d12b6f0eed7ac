# Memory of simulation intervals: predict(interval = "simulation") for
# 1,000 people in 1,000 distinct covariate cells, 1,000 coefficient draws
# and 3 times, on a fit with two causes and 10 intervals.
#
#   Rscript bench/bench-intervals.R [people] [nsim]
#
# Reports the process's peak resident memory (VmHWM) while predicting,
# above its resident memory once the fit is made (the peak is reset before
# predicting, through /proc/self/clear_refs), the memory R allocates for
# the call (bench's mem_alloc), and the time. Linux only (VmHWM).
suppressPackageStartupMessages(library(tarnwick))
# (numbers on the command line; `make bench ONLY=intervals` passes a name)
args <- suppressWarnings(as.integer(commandArgs(trailingOnly = TRUE)))
args <- args[!is.na(args)]
people <- if (length(args) >= 1) args[1] else 1000L
nsim <- if (length(args) >= 2) args[2] else 1000L

status_mb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", s[startsWith(s, field)])) / 1024
}

set.seed(7)
n <- 20000
d <- data.frame(id = seq_len(n), a = runif(n), b = runif(n),
                g = factor(sample(letters[1:10], n, TRUE)))
lp <- 0.8 * d$a - 0.5 * d$b + 0.05 * as.integer(d$g)
t1 <- rexp(n, 0.08 * exp(lp))
t2 <- rexp(n, 0.05 * exp(-lp))
cens <- runif(n, 2, 14)
d$time <- pmin(t1, t2, cens, 10)
d$event <- factor(ifelse(d$time == t1, 1, ifelse(d$time == t2, 2, 0)), 0:2, c("censored", "x", "y"))
setup <- pch_setup(survival::Surv(time, event) ~ 1, d, id = "id", breaks = 0:10, nfold = 2,
                   learners = list(cells = ~ intervals() + steps(a, 9) + steps(b, 9) + g))
fit <- pch_fit(setup, d)
# one person per cell: 10 x 10 x 10 cells
cut_mid <- function(label) { cp <- setup$vars[[which(vapply(setup$vars, `[[`, "", "label") == label)]]$cuts
                             c(cp[1] - 0.01, (cp[-1] + cp[-length(cp)]) / 2, cp[length(cp)] + 0.01) }
grid <- expand.grid(a = cut_mid("steps(a, 9)"), b = cut_mid("steps(b, 9)"),
                    g = factor(letters[1:10], levels = levels(d$g)))
new <- grid[rep_len(seq_len(nrow(grid)), people), ]
cells <- length(unique(tarnwick:::encode_cells(setup, new)$key))
times <- c(2, 5, 8)
point <- predict(fit, new, times)
invisible(gc(full = TRUE))
base <- status_mb("VmRSS")
writeLines("5", "/proc/self/clear_refs")         # resets VmHWM to the current RSS
t0 <- proc.time()[["elapsed"]]
p <- predict(fit, new, times, interval = "simulation", nsim = nsim)
secs <- proc.time()[["elapsed"]] - t0
peak <- status_mb("VmHWM")
alloc <- bench::mark(predict(fit, new, times, interval = "simulation", nsim = nsim),
                     iterations = 1, memory = TRUE, filter_gc = FALSE)$mem_alloc
cat(sprintf("%d people in %d cells, %d draws, %d times: %.1f s; resident after the fit %.0f MB, peak while predicting %.0f MB (+%.0f MB); R allocated %s\n",
            people, cells, nsim, length(times), secs, base, peak, peak - base, format(alloc)))
if (nzchar(Sys.getenv("TARNWICK_INTERVALS_OUT"))) saveRDS(p, Sys.getenv("TARNWICK_INTERVALS_OUT"))
