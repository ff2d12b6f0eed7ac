# End-to-end fit with 10-fold learner choice: on events and exposure
# tabulated by (fold, cell, interval) against glm on individual
# person-period rows. Time and peak R memory of every step.
#
#   Rscript bench/bench-model.R [n_subjects] [individual_folds]
#
# The individual-row route runs glm.fit on `individual_folds` folds of one
# learner and one cause and is scaled to the full job (10 folds x learners x
# causes + refits) from the mean time per fit; the tabulated route runs the
# full job. The coefficients of the two routes are compared on one fold.
suppressPackageStartupMessages({
  library(tarnwick)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 100000L
ind_folds <- if (length(args) >= 2) as.integer(args[2]) else 2L

# Time and peak R heap (Ncells + Vcells, MB) of one step.
# Peak: the largest R heap during the step above the heap at its start
# (the data held before the step do not count).
step <- function(name, expr) {
  g0 <- gc(reset = TRUE)
  before <- sum(g0[, 2L])      # MB in use
  t0 <- proc.time()[["elapsed"]]
  val <- force(expr)
  t <- proc.time()[["elapsed"]] - t0
  g <- gc()
  peak <- sum(g[, ncol(g)]) - before   # "max used" in MB, above the start
  steps[[name]] <<- c(seconds = t, peak_mb = peak)
  cat(sprintf("  %-52s %8.2f s  peak +%6.0f MB\n", name, t, peak))
  val
}
steps <- list()

set.seed(2026)
K <- 12
breaks <- 0:K
d <- data.frame(id = sprintf("S%07d", seq_len(n)), age = round(rnorm(n, 60, 10), 1),
                sex = factor(sample(c("f", "m"), n, TRUE)),
                stage = factor(sample(c("I", "II", "III"), n, TRUE, prob = c(0.5, 0.3, 0.2))),
                marker = rlnorm(n, 0, 0.7))
lp1 <- 0.03 * (d$age - 60) + 0.4 * (d$stage == "III") + 0.3 * log(d$marker)
lp2 <- 0.05 * (d$age - 60) + 0.2 * (d$sex == "m")
t1 <- rexp(n, 0.025 * exp(lp1))
t2 <- rexp(n, 0.02 * exp(lp2))
cens <- runif(n, 4, 30)
d$time <- pmin(t1, t2, cens, K)
d$event <- factor(ifelse(d$time == t1, 1, ifelse(d$time == t2, 2, 0)), 0:2,
                  c("censored", "relapse", "death"))
learners <- list(base = ~ intervals(),
                 main = ~ intervals() + steps(age, 5) + sex + stage + steps(marker, 4),
                 inter = ~ intervals() + steps(age, 5) + sex + stage + steps(marker, 4) +
                   stage:steps(marker, 4))
cat(sprintf("%d subjects; %s\n", n, paste(names(table(d$event)), table(d$event), collapse = ", ")))

cat("\nTabulated route (the package)\n")
setup <- step("pch_setup (cut points, levels, breaks)",
             pch_setup(Surv(time, event) ~ 1, d, learners = learners, breaks = breaks, id = "id"))
tab <- step("pch_tabulate (encode, folds, expansion)", pch_tabulate(setup, d))
fit <- step("pch_fit (10 folds x 3 learners x 2 causes + refit)", pch_fit(tab))
pred <- step("predict, all subjects, 12 times", predict(fit, d, times = 1:12))
tab_total <- sum(vapply(steps, `[[`, 1, "seconds"))
tab_peak <- max(vapply(steps, `[[`, 1, "peak_mb"))
cat(sprintf("  table: %d rows from %d subjects\n", nrow(tab$rows), n))
print(fit)

cat("\nIndividual-row route (glm on person-period rows)\n")
steps <- list()
pp <- step("person_period (individual rows)", {
  p <- person_period(d$time, as.integer(d$event) - 1L, breaks)
  p[p$exposure > 0, ]
})
cat(sprintf("  %d person-period rows\n", nrow(pp)))
fold <- pch_folds(d$id, 10, 1)[pp$id]
# The tabulation a performance-minded user would write on the individual
# rows: sums by (fold, cell, interval) with data.table and with collapse
# (the cell key from the package's encoding, given to both for free).
key <- tarnwick:::encode_cells(setup, d)$key[pp$id]
if (requireNamespace("data.table", quietly = TRUE)) {
  dt_tab <- step("data.table: sums by (fold, cell, interval) of the rows", {
    dt <- data.table::data.table(fold = fold, cell = key, interval = pp$interval,
                                 exposure = pp$exposure, e1 = pp$event_1, e2 = pp$event_2)
    dt[, list(exposure = sum(exposure), e1 = sum(e1), e2 = sum(e2)), by = c("fold", "cell", "interval")]
  })
  stopifnot(nrow(dt_tab) == nrow(tab$rows),
            isTRUE(all.equal(sum(dt_tab$exposure), sum(tab$rows$exposure))))
}
if (requireNamespace("collapse", quietly = TRUE)) {
  invisible(step("collapse: fsum by (fold, cell, interval) of the rows", {
    g <- collapse::GRP(list(fold = fold, cell = key, interval = pp$interval))
    collapse::fsum(cbind(exposure = pp$exposure, e1 = pp$event_1, e2 = pp$event_2), g)
  }))
}
X <- step("model matrix of learner 'inter' (dense)", {
  cut_points <- function(label) Filter(function(v) identical(v$label, label), setup$vars)[[1L]]$cuts
  cuts_age <- cut_points("steps(age, 5)")
  cuts_m <- cut_points("steps(marker, 4)")
  a <- d$age[pp$id]; mk <- d$marker[pp$id]; st <- d$stage[pp$id]
  S <- sapply(cuts_m, function(cc) as.numeric(mk >= cc))
  cbind(outer(pp$interval, seq_len(K), "==") + 0,
        sapply(cuts_age, function(cc) as.numeric(a >= cc)),
        as.numeric(d$sex[pp$id] == "m"), as.numeric(st == "II"), as.numeric(st == "III"),
        S, do.call(cbind, lapply(seq_along(cuts_m), function(k)
          cbind(S[, k] * (st == "II"), S[, k] * (st == "III")))))   # stage varies fastest
})
y <- pp$event_1
ctl <- glm.control(epsilon = 1e-10, maxit = 50)
fits <- list()
for (k in seq_len(ind_folds)) {
  tr <- fold != k
  fits[[k]] <- step(sprintf("glm.fit, learner 'inter', cause 1, without fold %d", k),
                    glm.fit(X[tr, ], y[tr], offset = log(pp$exposure[tr]), family = poisson(),
                            control = ctl))
}
per_fit <- mean(vapply(steps[grep("^glm.fit", names(steps))], `[[`, 1, "seconds"))
# the same fold from the table: same coefficients
ff <- fit_fold <- tarnwick:::fit_fold(tab, 1, learner = "inter")
rel <- max(abs(ff$models$relapse$coefficients - fits[[1]]$coefficients) /
             abs(fits[[1]]$coefficients))
cat(sprintf("  largest relative difference of coefficients, table vs individual rows (fold 1): %.1e\n", rel))
# the full job: per cause and learner 10 fold fits + 1 refit; learners
# 'base' and 'main' have fewer columns, counted here at the time of 'inter'
njobs <- 2 * 3 * 11
ind_total <- sum(vapply(steps[!grepl("^(glm.fit|data.table|collapse)", names(steps))], `[[`, 1, "seconds")) +
  per_fit * njobs
ind_peak <- max(vapply(steps, `[[`, 1, "peak_mb"))
cat(sprintf("\nEnd to end: tabulated %.1f s (peak %.0f MB); individual rows %.0f s scaled from %d glm.fit (%.1f s each x %d fits; peak %.0f MB): %.0f x\n",
            tab_total, tab_peak, ind_total, ind_folds, per_fit, njobs, ind_peak, ind_total / tab_total))
