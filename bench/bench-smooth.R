# Continuous covariate effects on simulated competing risks: the
# cumulative incidence of cause 1 predicted by tarnwick (a natural spline of
# age, a penalised smooth of age, steps of age) and by cause-specific Cox
# models with a natural spline of age, against the true incidence, with the
# time and memory of fit + prediction.
#
#   Rscript bench/bench-smooth.R [n ...] [--iterations=k] [--effects=smooth,step]
#                                [--only=regex] [--seed=s] [--md=FILE]
#   (or make bench ONLY=smooth, which runs the defaults)
#
# n: numbers of subjects (default 1e5 1e6); --iterations: bench::mark
# iterations below 10^6 subjects (default 3; 10^6 and more run once);
# --only: the contenders whose names match; --seed: of the simulation
# (default 2026); --md: also write the table as markdown to FILE (it is
# printed in any case).
#
# Simulation (one data set per n and effect, shared by every contender):
# age at entry uniform on 40-85, recorded in whole days (as computed from
# dates of birth and entry), sex, two causes with Weibull cause-specific
# hazards
#   h_j(t | x) = lambda_j a_j t^(a_j - 1) exp(lp_j(x)),
# cause 1 ("relapse", a_1 = 1.2) with log hazard ratio 0.3 for men and an
# age effect that is either smooth (0.045 per year, log-linear) or a step
# (hazard ratio 2 from age 65); cause 2 ("death", a_2 = 1.5) with 0.06 per
# year of age and 0.25 for men in both cases. Latent event times are drawn
# independently per cause, which gives exactly these cause-specific
# hazards. Censoring: administrative, uniform on 5-10 years (entry spread
# over the last five years of a ten-year study), and loss to follow-up at
# rate 0.02 a year.
#
# Truth: the cumulative incidence of cause 1 of 200 ages on a grid over
# 41-84 x both sexes at 2, 5 and 8 years, F_1(t) = int_0^t h_1(u) S(u) du
# with S closed form, by adaptive quadrature (integrate(), relative
# tolerance 1e-11) piece by piece between the horizons. Checked: F_1 + F_2
# + S = 1 to 1e-9, the closed form of piecewise-constant hazards on a grid
# of 0.001 years agrees to 1e-8, and the simulator's latent times agree
# with the truth by Monte Carlo. Each data set also reports the error floor
# of piecewise-constant hazards on the breaks pch_setup() proposes for it
# (the true rates averaged over each interval, true covariate effects).
#
# Contenders: each a function of (data, profiles, horizons) that fits and
# returns the profiles x horizons matrix of cause-1 incidence; a contender
# that fails is reported "not available" with its error. Timed with
# bench::mark in this one process (its memory run, which also gives the
# prediction and the error, comes on top of the timed iterations), with the
# process's CPU time of the timed runs beside the wall clock. Memory:
# bench's mem_alloc (R's allocations over one run: not native allocations
# outside R's heap) and the rise of the process's peak resident set size
# over all runs of the contender (the peak is reset through
# /proc/self/clear_refs before each contender).
if (!exists("compare")) source("bench/common.R")
suppressPackageStartupMessages({
  library(survival)
  library(splines)
})

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  a <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(a)) sub(sprintf("^--%s=", name), "", a[length(a)]) else default
}
ns_given <- suppressWarnings(as.numeric(args[!startsWith(args, "--")]))
ns_given <- ns_given[!is.na(ns_given)]
sizes <- if (length(ns_given)) as.integer(ns_given) else c(100000L, 1000000L)
iterations <- as.integer(opt("iterations", "3"))
seed <- as.integer(opt("seed", "2026"))
effects <- strsplit(opt("effects", "smooth,step"), ",")[[1]]
only <- opt("only", "")
md_file <- opt("md", "")

horizons <- c(2, 5, 8)

source("bench/smooth-model.R")

# ---- the contenders ------------------------------------------------------------

# The profiles x horizons matrix of cause-1 incidence from tarnwick's
# predictions (ordered by person, then time).
tarnwick_matrix <- function(p, profiles, times) {
  m <- matrix(NA_real_, nrow(profiles), length(times))
  m[cbind(match(p$id, profiles$id), match(p$time, times))] <- p[[paste0("cif_", causes[2])]]
  m
}

tarnwick_contender <- function(learner, engine = "glm") function(d, profiles, times) {
  s <- tarnwick::pch_setup(Surv(time, cause) ~ 1, d, learners = learner, id = "id")
  f <- tarnwick::pch_fit(s, d, engine = engine)
  tarnwick_matrix(predict(f, profiles, times = times, type = "cif"), profiles, times)
}

# Cause-specific Cox models by riskRegression: one coxph() per cause, the
# incidence by predictRisk() (product-limit by default).
csc_contender <- function(d, profiles, times) {
  fit <- riskRegression::CSC(prodlim::Hist(time, status) ~ ns(age, 4) + sex, data = d)
  riskRegression::predictRisk(fit, newdata = profiles, times = times, cause = 1)
}

# The same model written directly on survival::coxph(): a fit per cause
# (the other cause censored), the Breslow increments of both baseline
# hazards at the event times from risk-set sums (one sort, reverse cumulative
# sums), and per profile
#   F_1(t) = sum_{s <= t} S(s-) dH_1(s),  S(s) = prod_{u <= s} (1 - dH_1(u) - dH_2(u)).
coxph_contender <- function(d, profiles, times) {
  fits <- lapply(1:2, function(j)
    coxph(Surv(time, status == j) ~ ns(age, 4) + sex, data = d, ties = "breslow",
          x = FALSE, y = FALSE, model = FALSE))
  o <- order(d$time)
  tm <- d$time[o]
  st <- d$status[o]
  ev <- st > 0 & tm <= max(times)
  dh <- lapply(1:2, function(j) {
    at_risk <- rev(cumsum(rev(exp(fits[[j]]$linear.predictors[o]))))
    at_risk <- at_risk[findInterval(tm, tm, left.open = TRUE) + 1L]   # tied times share theirs
    ifelse(st[ev] == j, 1 / at_risk[ev], 0)
  })
  lp_new <- do.call(cbind, lapply(fits, predict, newdata = profiles, type = "lp", reference = "sample"))
  idx <- findInterval(times, tm[ev])
  out <- matrix(NA_real_, nrow(profiles), length(times))
  for (i in seq_len(nrow(profiles))) {
    d1 <- dh[[1]] * exp(lp_new[i, 1])
    d2 <- dh[[2]] * exp(lp_new[i, 2])
    s_before <- c(1, cumprod(1 - d1 - d2))[seq_along(d1)]
    out[i, ] <- c(0, cumsum(s_before * d1))[idx + 1L]
  }
  out
}

contenders <- list(
  "tarnwick ns(age, 4)" = tarnwick_contender(list(ns = ~ intervals() + ns(age, 4) + sex)),
  "tarnwick s(age), gam" = tarnwick_contender(list(s = ~ intervals() + s(age) + sex), "gam"),
  "tarnwick steps(age, 4)" = tarnwick_contender(list(steps = ~ intervals() + steps(age, 4) + sex)),
  "Cox CSC ns(age, 4)" = if (requireNamespace("riskRegression", quietly = TRUE)) csc_contender,
  "Cox coxph ns(age, 4)" = coxph_contender)
contenders <- Filter(Negate(is.null), contenders)
if (nzchar(only)) contenders <- contenders[grepl(only, names(contenders))]

# ---- measurement ---------------------------------------------------------------

status_kb <- function(field) {
  l <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  if (length(l)) as.numeric(gsub("[^0-9]", "", l)) else NA_real_
}
reset_peak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)

# Times one contender on one data set; its error (if any) becomes the result.
# Besides the wall clock, the CPU time of the process (user + system) of
# each run: the machine is shared, and the wall clock of a single run at
# 10^6 subjects also counts the time others hold the core.
measure <- function(fun, d, profiles, truth, iterations) {
  res <- NULL
  cpu <- numeric()
  gc()
  reset_peak()
  rss0 <- status_kb("VmRSS")
  bm <- tryCatch(bench::mark({
    c0 <- proc.time()
    res <- fun(d, profiles, horizons)
    cpu <- c(cpu, sum((proc.time() - c0)[1:2]))
  }, iterations = iterations, check = FALSE, filter_gc = FALSE, memory = TRUE),
  error = function(e) e)
  if (inherits(bm, "error"))
    return(data.frame(status = paste("not available:", conditionMessage(bm)),
                      median_s = NA, cpu_s = NA, mem_alloc_mb = NA, peak_rss_mb = NA,
                      mean_abs_err = NA, max_abs_err = NA))
  err <- abs(res - truth)
  structure(data.frame(status = "ok",
             median_s = as.numeric(bm$median),
             cpu_s = stats::median(cpu[-1L]),      # the first is bench's memory run
             mem_alloc_mb = as.numeric(bm$mem_alloc) / 2^20,
             peak_rss_mb = (status_kb("VmHWM") - rss0) / 2^10,
             mean_abs_err = mean(err), max_abs_err = max(err)), prediction = res)
}

# ---- run -------------------------------------------------------------------------

# Every contender once on a small data set first, so that loading
# namespaces and compiling functions falls on none of the measurements.
invisible(lapply(contenders, function(f) try(f(simulate_subjects(5000, "smooth"), data.frame(
  id = 1:2, age = c(50, 70), sex = factor(c("f", "m"))), horizons), silent = TRUE)))

set.seed(seed)
profiles <- expand.grid(age = seq(41, 84, length.out = 200), sex = factor(c("f", "m")))
profiles$id <- seq_len(nrow(profiles))
profiles <- profiles[c("id", "age", "sex")]

truth <- list()
for (effect in effects) {
  t0 <- proc.time()[["elapsed"]]
  truth[[effect]] <- true_cif(profiles, effect, horizons)
  # Independently, the closed form of piecewise-constant hazards on a grid
  # of 0.001 years converges to the same incidence (its error is of order
  # the squared width).
  stopifnot(max(abs(pch_floor_cif(profiles, effect, seq(0, 10, 0.001), horizons) -
                      truth[[effect]])) < 1e-8)
  # The simulator's latent times against the truth: 2 x 10^5 uncensored
  # subjects of one profile, empirical incidence within 5 standard errors.
  for (pr in list(list(age = 70, sex = "m"), list(age = 50, sex = "f"))) {
    male <- pr$sex == "m"
    lt <- latent_times(rep(pr$age, 2e5), male, effect)
    emp <- vapply(horizons, function(h) mean(lt$t1 <= h & lt$t1 < lt$t2), 1)
    tru <- true_curves(pr$age, male, effect, horizons)$cif1
    se <- sqrt(tru * (1 - tru) / 2e5)
    stopifnot(all(abs(emp - tru) < 5 * se))
  }
  cat(sprintf("truth (%s): %d profiles x %d horizons in %.1f s; cause-1 incidence %.4f-%.4f\n",
              effect, nrow(profiles), length(horizons), proc.time()[["elapsed"]] - t0,
              min(truth[[effect]]), max(truth[[effect]])))
}

results <- list()
for (n in sizes) for (effect in effects) {
  d <- simulate_subjects(n, effect)
  cat(sprintf("\n%d subjects, %s age effect: %s; follow-up %.2f years (median)\n", n, effect,
              paste(levels(d$cause), tabulate(d$status + 1L, 3), collapse = ", "), median(d$time)))
  floor_err <- abs(pch_floor_cif(profiles, effect, tarnwick::pch_breaks(d$time, d$cause), horizons) -
                     truth[[effect]])
  cat(sprintf("  piecewise-constant floor on the proposed breaks: error mean %.2e, max %.2e\n",
              mean(floor_err), max(floor_err)))
  it <- if (n >= 1e6) 1L else iterations
  pred <- list()
  for (nm in names(contenders)) {
    r <- measure(contenders[[nm]], d, profiles, truth[[effect]], it)
    pred[[nm]] <- attr(r, "prediction")
    r <- cbind(n = n, effect = effect, contender = nm, r)
    results[[length(results) + 1L]] <- r
    if (r$status == "ok") {
      cat(sprintf("  %-24s %7.2f s (CPU %6.2f s)  alloc %7.1f MB  peak RSS +%6.1f MB  error mean %.2e, max %.2e\n",
                  nm, r$median_s, r$cpu_s, r$mem_alloc_mb, r$peak_rss_mb, r$mean_abs_err, r$max_abs_err))
    } else {
      cat(sprintf("  %-24s %s\n", nm, r$status))
    }
  }
  cox <- pred[grep("^Cox", names(pred))]
  if (length(cox) == 2L)
    cat(sprintf("  the two Cox contenders differ by at most %.1e\n", max(abs(cox[[1]] - cox[[2]]))))
  rm(d)
}
tab <- do.call(rbind, results)

cat("\n-- fit + predict of cause-1 incidence, 400 profiles x 3 horizons --\n")
print(within(tab, {
  median_s <- round(median_s, 2); cpu_s <- round(cpu_s, 2); mem_alloc_mb <- round(mem_alloc_mb)
  peak_rss_mb <- round(peak_rss_mb); status <- substr(status, 1, 60)
  mean_abs_err <- signif(mean_abs_err, 3); max_abs_err <- signif(max_abs_err, 3)
}), row.names = FALSE)

md <- c("| n | age effect | contender | fit + predict (median) | CPU | mem_alloc | peak RSS rise | mean abs. error | max abs. error |",
        "|---|---|---|---|---|---|---|---|---|",
        with(tab, ifelse(status == "ok",
          sprintf("| %s | %s | %s | %.2f s | %.2f s | %.0f MB | %.0f MB | %.2e | %.2e |",
                  trimws(format(n, big.mark = " ", scientific = FALSE)), effect, contender, median_s,
                  cpu_s, mem_alloc_mb, peak_rss_mb, mean_abs_err, max_abs_err),
          sprintf("| %s | %s | %s | %s | | | | | |",
                  trimws(format(n, big.mark = " ", scientific = FALSE)), effect, contender,
                  gsub("[|\n]", " ", status)))))
cat("\n", md, sep = "\n")
if (nzchar(md_file)) writeLines(md, md_file)

# The goals: on the smooth effect, tarnwick's mean error no worse than the
# Cox spline fit's; at 10^6 subjects, tarnwick's time at most a quarter of
# the Cox fit's (the faster of the two Cox contenders).
cat("\n-- goals --\n")
ok <- tab[tab$status == "ok", ]
cox <- grepl("^Cox", ok$contender)
for (n in unique(ok$n)) for (effect in unique(ok$effect)) {
  here <- ok$n == n & ok$effect == effect
  if (!any(here & cox) || !any(here & !cox)) next
  best_cox <- ok[here & cox, ][which.min(ok$median_s[here & cox]), ]
  cox_err <- min(ok$mean_abs_err[here & cox])
  for (i in which(here & !cox)) {
    if (effect == "smooth")
      cat(sprintf("  %s, n = %d, smooth: mean error %.2e against Cox %.2e: %s\n", ok$contender[i], n,
                  ok$mean_abs_err[i], cox_err, if (ok$mean_abs_err[i] <= cox_err) "met" else "not met"))
    if (n >= 1e6)
      cat(sprintf("  %s, n = %d, %s: time %.2f s against %s %.2f s (ratio %.3f; CPU %.3f): %s\n",
                  ok$contender[i], n, effect, ok$median_s[i], best_cox$contender, best_cox$median_s,
                  ok$median_s[i] / best_cox$median_s, ok$cpu_s[i] / best_cox$cpu_s,
                  if (ok$median_s[i] <= best_cox$median_s / 4) "met" else "not met"))
  }
}
