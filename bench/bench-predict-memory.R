# Memory and time of prediction for many distinct people: a fit on 10^4
# simulated subjects (bench/smooth-model.R, a smooth effect of age on
# cause 1) of one learner, intervals() + a spline of age + sex (s(age) with
# engine "gam", ns(age, 4) with "glm" and "glmnet"), then
# predict(fit, new, times = c(2, 5, 8), type = "cif") for 20 000 people of
# distinct continuous ages, with simulation intervals (1 000 draws, the
# default) where the engine gives them (glm, gam), and without.
#
#   Rscript bench/bench-predict-memory.R [people] [--engines=glm,glmnet,gam] [--nsim=1000]
#
# Each engine and kind of prediction runs in a fresh R process (what one
# prediction leaves in the allocator's hands would hide the next one's
# peak). The peak is the
# process's resident memory (VmHWM) while predicting, above its resident
# memory once the fit is made (the peak is reset before predicting through
# /proc/self/clear_refs). Linux only.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  a <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(a)) sub(sprintf("^--%s=", name), "", a[length(a)]) else default
}
nums <- suppressWarnings(as.integer(args[!startsWith(args, "--")]))
people <- if (length(nums[!is.na(nums)])) nums[!is.na(nums)][1L] else 20000L
engines <- strsplit(opt("engines", "glm,glmnet,gam"), ",")[[1]]
nsim <- as.integer(opt("nsim", "1000"))
child <- opt("child", "")

status_mb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", s[startsWith(s, field)])) / 1024
}

if (!nzchar(child)) {
  cat(sprintf("load: %s\n", paste(system("uptime", intern = TRUE), collapse = "")))
  script <- if (file.exists("bench/bench-predict-memory.R")) "bench/bench-predict-memory.R"
  cat("| engine | intervals | people | time | peak RSS rise above the fit |\n|---|---|---|---|---|\n")
  for (e in engines) for (interval in c("none", if (e != "glmnet") "simulation")) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(script, people, sprintf("--nsim=%d", nsim), sprintf("--child=%s", e),
                     sprintf("--interval=%s", interval)),
                   stdout = TRUE)
    cat(out, sep = "\n")
  }
  cat(sprintf("load: %s\n", paste(system("uptime", intern = TRUE), collapse = "")))
} else {
  suppressPackageStartupMessages({
    library(tarnwick)
    library(survival)
    library(splines)
  })
  source("bench/smooth-model.R")
  set.seed(2026)
  d <- simulate_subjects(1e4, "smooth")
  learner <- if (child == "gam") ~ intervals() + s(age) + sex else ~ intervals() + ns(age, 4) + sex
  s <- pch_setup(Surv(time, cause) ~ 1, d, learners = list(m = learner), id = "id")
  fit <- pch_fit(s, d, engine = child)
  set.seed(3)
  new <- data.frame(id = seq_len(people), age = runif(people, 40, 85),
                    sex = factor(sample(c("f", "m"), people, TRUE)))
  times <- c(2, 5, 8)
  interval <- opt("interval", "none")
  # warm-up: nothing loads during the run
  invisible(predict(fit, new[1:2, ], times, interval = interval, nsim = nsim))
  run <- function(interval) {
    invisible(gc(full = TRUE))
    base <- status_mb("VmRSS")
    writeLines("5", "/proc/self/clear_refs")         # resets VmHWM to the current RSS
    t0 <- proc.time()[["elapsed"]]
    p <- predict(fit, new, times, type = "cif", interval = interval, nsim = nsim)
    secs <- proc.time()[["elapsed"]] - t0
    peak <- status_mb("VmHWM") - base
    stopifnot(nrow(p) == people * length(times))
    cat(sprintf("| %s | %s | %d | %.1f s | %+.0f MB |\n", child,
                if (interval == "none") "none" else sprintf("%d draws", nsim), people, secs, peak))
  }
  run(interval)
}
