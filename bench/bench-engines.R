# Learner choice with each engine against cause-specific Cox fits, side by
# side in one R process: fit + prediction of the cause-1 incidence of 400
# profiles at 2, 5 and 8 years, its time (wall and process CPU), the rise of
# the peak resident set size, and the mean error against the true incidence
# (quadrature of the simulated hazards, bench/smooth-model.R).
#
#   Rscript bench/bench-engines.R [n ...] [--effects=smooth,step] [--rounds=k] [--only=regex]
#   (or make bench ONLY=engines, which runs the defaults: 10^4 and 10^5)
#
# The data: bench/bench-smooth.R's simulation (a smooth or a step effect of
# age on cause 1), with a region of four levels without effect added.
# tarnwick chooses by 10-fold cross-validation among
#   ~ intervals(), ~ intervals() + age + sex + region and a spline of age,
#   ns(age, 4) + sex + region (s(age) + sex + region with engine "gam"),
# with engines glm, glmnet and gam. The Cox fits: riskRegression::CSC with
# a linear and with an ns(age, 4) predictor (and sex + region), and
# survival::coxph per cause with survfit() and the incidence summed from
# both causes' hazard increments. Every contender runs `rounds` times
# (default 2) in turn; the table gives the median, and each contender's
# time as a ratio to the fastest Cox fit of the same round.
suppressPackageStartupMessages(library(tarnwick))
suppressPackageStartupMessages({
  library(survival)
  library(splines)
})
source("bench/smooth-model.R")

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  a <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(a)) sub(sprintf("^--%s=", name), "", a[length(a)]) else default
}
sizes <- suppressWarnings(as.numeric(args[!startsWith(args, "--")]))
sizes <- if (length(sizes[!is.na(sizes)])) as.integer(sizes[!is.na(sizes)]) else c(1e4L, 1e5L)
effects <- strsplit(opt("effects", "smooth"), ",")[[1]]
rounds <- as.integer(opt("rounds", "2"))
only <- opt("only", "")
horizons <- c(2, 5, 8)

with_region <- function(d) {
  d$region <- factor(sample(c("north", "south", "east", "west"), nrow(d), TRUE))
  d
}

# ---- contenders: functions of (data, profiles) giving profiles x horizons ----

tarnwick_engine <- function(engine) function(d, profiles) {
  spline <- if (engine == "gam") quote(s(age)) else quote(ns(age, 4))
  learners <- list(base = ~ intervals(), linear = ~ intervals() + age + sex + region,
                   spline = eval(bquote(~ intervals() + .(spline) + sex + region)))
  s <- tarnwick::pch_setup(Surv(time, cause) ~ 1, d, learners = learners, id = "id")
  f <- tarnwick::pch_fit(s, d, engine = engine)
  p <- predict(f, profiles, times = horizons, type = "cif")
  m <- matrix(NA_real_, nrow(profiles), length(horizons))
  m[cbind(match(p$id, profiles$id), match(p$time, horizons))] <- p[[paste0("cif_", causes[2])]]
  m
}

csc <- function(rhs) function(d, profiles) {
  fo <- stats::as.formula(paste("prodlim::Hist(time, status) ~", rhs))
  fit <- riskRegression::CSC(fo, data = d)
  riskRegression::predictRisk(fit, newdata = profiles, times = horizons, cause = 1)
}

# coxph per cause, survfit() of each for the profiles (the same grid of
# times: every time of the data), F_1(t) = sum_{s <= t} S(s-) dH_1(s).
coxph_survfit <- function(d, profiles) {
  H <- lapply(1:2, function(j) {
    fit <- coxph(Surv(time, status == j) ~ ns(age, 4) + sex + region, data = d, ties = "breslow")
    sf <- survfit(fit, newdata = profiles)
    rbind(0, as.matrix(sf$cumhaz))
  })
  tm <- c(0, survfit(coxph(Surv(time, status == 1) ~ 1, data = d))$time)
  dH1 <- diff(H[[1]])
  dH2 <- diff(H[[2]])
  S <- rbind(1, apply(1 - dH1 - dH2, 2, cumprod))
  F1 <- rbind(0, apply(S[-nrow(S), , drop = FALSE] * dH1, 2, cumsum))
  t(F1[findInterval(horizons, tm), , drop = FALSE])
}

contenders <- list("tarnwick glm" = tarnwick_engine("glm"),
                   "tarnwick glmnet" = tarnwick_engine("glmnet"),
                   "tarnwick gam" = tarnwick_engine("gam"),
                   "Cox CSC linear" = csc("age + sex + region"),
                   "Cox CSC ns(age, 4)" = csc("ns(age, 4) + sex + region"),
                   "Cox coxph + survfit ns(age, 4)" = coxph_survfit)
if (!requireNamespace("riskRegression", quietly = TRUE))
  contenders <- contenders[!grepl("CSC", names(contenders))]
if (nzchar(only)) contenders <- contenders[grepl(only, names(contenders)) | grepl("^Cox", names(contenders))]

status_kb <- function(field) {
  l <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  if (length(l)) as.numeric(gsub("[^0-9]", "", l)) else NA_real_
}
reset_peak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)

# One run: wall and CPU seconds, peak RSS rise (MB), the prediction.
run_one <- function(fun, d, profiles) {
  gc()
  reset_peak()
  rss0 <- status_kb("VmRSS")
  res <- NULL
  t <- system.time(res <- tryCatch(fun(d, profiles), error = function(e) e))
  list(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
       peak = (status_kb("VmHWM") - rss0) / 1024, res = res)
}

# Warm-up on a small data set: loading namespaces falls on no measurement.
set.seed(1)
small <- with_region(simulate_subjects(3000, "smooth"))
invisible(lapply(contenders, function(f) try(f(small, data.frame(
  id = 1:2, age = c(50, 70), sex = factor(c("f", "m")), region = factor(c("north", "west")))),
  silent = TRUE)))

profiles <- expand.grid(age = seq(41, 84, length.out = 200), sex = factor(c("f", "m")))
profiles$id <- seq_len(nrow(profiles))
profiles$region <- factor("north", levels = c("east", "north", "south", "west"))
truth <- lapply(stats::setNames(effects, effects), function(e) true_cif(profiles, e, horizons))

cat(sprintf("load: %s\n", paste(system("uptime", intern = TRUE), collapse = "")))
rows <- list()
for (n in sizes) for (effect in effects) {
  set.seed(2026)
  d <- with_region(simulate_subjects(n, effect))
  runs <- list()
  # survfit() of coxph keeps a curve per profile at every event time: 4.3 GB
  # at 10^5 subjects, so it is left out above that
  these <- if (n > 1e5) setdiff(names(contenders), "Cox coxph + survfit ns(age, 4)") else names(contenders)
  for (r in seq_len(rounds)) for (nm in these) {
    o <- run_one(contenders[[nm]], d, profiles)
    err <- if (inherits(o$res, "error")) NA_real_ else mean(abs(o$res - truth[[effect]]))
    if (inherits(o$res, "error")) cat(sprintf("  %s: %s\n", nm, conditionMessage(o$res)))
    runs[[length(runs) + 1L]] <- data.frame(n = n, effect = effect, round = r, contender = nm,
                                            wall = o$wall, cpu = o$cpu, peak = o$peak, err = err)
  }
  runs <- do.call(rbind, runs)
  cox <- grepl("^Cox", runs$contender)
  best <- tapply(ifelse(cox, runs$cpu, Inf), runs$round, min)
  best_wall <- tapply(ifelse(cox, runs$wall, Inf), runs$round, min)
  runs$ratio_cpu <- runs$cpu / best[as.character(runs$round)]
  runs$ratio_wall <- runs$wall / best_wall[as.character(runs$round)]
  agg <- do.call(rbind, lapply(split(runs, runs$contender), function(x)
    data.frame(n = n, effect = effect, contender = x$contender[1], wall = stats::median(x$wall),
               cpu = stats::median(x$cpu), ratio_cpu = stats::median(x$ratio_cpu),
               ratio_wall = stats::median(x$ratio_wall), peak = max(x$peak), err = mean(x$err))))
  rows[[length(rows) + 1L]] <- agg[match(these, agg$contender), ]
}
tab <- do.call(rbind, rows)
cat(sprintf("load: %s\n", paste(system("uptime", intern = TRUE), collapse = "")))
md <- c("| n | effect | contender | wall | CPU | CPU / fastest Cox | wall / fastest Cox | peak RSS rise | mean abs. error |",
        "|---|---|---|---|---|---|---|---|---|",
        with(tab, sprintf("| %s | %s | %s | %.2f s | %.2f s | %.2f | %.2f | %.0f MB | %.2e |",
                          format(n, big.mark = " ", scientific = FALSE), effect, contender, wall,
                          cpu, ratio_cpu, ratio_wall, peak, err)))
cat(md, sep = "\n")
