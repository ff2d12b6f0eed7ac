# Competing risks in primary biliary cholangitis (survival::pbc): liver
# transplant and death. One set-up (response, learners, grid), one
# fit that chooses a learner per cause by 10-fold cross-validated deviance
# and refits it, predictions with intervals for new patients, and the
# baseline checked against the Aalen-Johansen estimate.
suppressPackageStartupMessages({
  library(tarnwick)
  library(survival)
})
t0 <- proc.time()[["elapsed"]]
out_png <- if (exists("png_file")) png_file else "pbc-cumulative-incidence.png"

pbc0 <- survival::pbc[!is.na(survival::pbc$time), ]
pbc0$years <- pbc0$time / 365.25
pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
pbc0$edema <- factor(pbc0$edema)
cat("tarnwick: competing risks in survival::pbc\n")
cat(sprintf("%d patients: %s; follow-up up to %.1f years\n\n", nrow(pbc0),
            paste(names(table(pbc0$cause)), table(pbc0$cause), collapse = ", "), max(pbc0$years)))

# ---- set-up: grid, learners, folds ----------------------------------
setup <- pch_setup(Surv(years, cause) ~ 1, data = pbc0, id = "id", min_events = 4,
                 learners = list(
                   baseline  = ~ intervals(),
                   bili      = ~ intervals() + steps(bili, 4),
                   main      = ~ intervals() + steps(bili, 4) + steps(age, 4) +
                                 steps(albumin, 4) + edema,
                   bili_edema = ~ intervals() + steps(bili, 4) + steps(age, 4) +
                                 steps(albumin, 4) + edema + steps(bili, 4):edema,
                   # continuous effects, as in the classic Mayo model
                   mayo      = ~ intervals() + log(bili) + age + log(albumin) + edema))
print(setup)

# ---- learner choice per cause and refit ------------------------------------
# No patient with edema = 1 had a transplant: the maximum-likelihood rate of
# that group is 0, which the fit keeps and flags with a classed warning, and
# predictions that rest on that rate are flagged again. The demo says once,
# in words, what that means instead of printing the warnings.
told <- character(0)
explain_boundary <- function(expr) withCallingHandlers(expr,
  tarnwick_warning_boundary = function(w) {
    what <- sprintf("no %s happened among patients with %s", w$cause, paste(w$columns, collapse = " or "))
    if (!what %in% told)
      cat(sprintf("Note: %s, so the fit puts that rate at 0, its maximum-likelihood estimate (marked \"boundary\" in summary()).\n",
                  what))
    told <<- c(told, what)
    invokeRestart("muffleWarning")
  },
  # a prediction that rests on that rate of 0, and nothing else unestimated
  tarnwick_warning_unestimated = function(w) {
    said <- sprintf("no %s happened among patients with %s", w$columns$cause, w$columns$column)
    if (all(w$columns$reason == "boundary" & said %in% told)) invokeRestart("muffleWarning")
  })
fit <- explain_boundary(pch_fit(setup, pbc0))
cat("\n")
print(fit)

# ---- continuous effects: rate ratios per unit, and the effect of bilirubin --
mayo <- explain_boundary(pch_fit(setup, pbc0, learners = "mayo"))
cat("\nThe Mayo-type learner for death: rate ratios (95% intervals), age per 10 years,\n")
cat("bilirubin and albumin per doubling (log(x) per log(2))\n")
rr <- summary(mayo, per = c(age = 10, "log(bili)" = log(2), "log(albumin)" = log(2)))
rr <- rr$coefficients$death
rr <- rr[!grepl("^interval", rownames(rr)), c("rate_ratio", "lower", "upper")]
print(round(rr, 3))
eff_png <- file.path(dirname(out_png), "pbc-bilirubin-effect.png")
grDevices::png(eff_png, width = 700, height = 480)
plot(mayo, term = "bili", cause = "death")
invisible(grDevices::dev.off())
cat(sprintf("Effect of bilirubin on the death rate written to %s\n", normalizePath(eff_png)))

# ---- the baseline against Aalen-Johansen -----------------------------------
base <- pch_fit(setup, pbc0, learners = "baseline")
at <- setup$breaks[-1]
pb <- predict(base, pbc0[1, ], times = at)
aj <- summary(survfit(Surv(years, cause) ~ 1, data = pbc0), times = at, extend = TRUE)
cat("\nBaseline cumulative incidence against Aalen-Johansen (survival::survfit)\n")
largest <- sapply(c("transplant", "death"), function(j) {
  d <- abs(pb[[paste0("cif_", j)]] - aj$pstate[, match(j, aj$states)])
  cat(sprintf("  %-10s at %.1f years: %.3f vs %.3f; largest |difference| over the %d breaks: %.4f\n",
              j, max(at), pb[[paste0("cif_", j)]][length(at)],
              aj$pstate[length(at), match(j, aj$states)], length(at), max(d)))
  max(d)
})
cat(sprintf("  %s: every break within 0.02\n", if (all(largest < 0.02)) "agreement" else "DISAGREEMENT"))

# ---- new patients: risks at 5 and 10 years with 95% intervals ---------------
new <- data.frame(id = c("low risk", "high bilirubin", "edema"),
                  bili = c(0.6, 12, 1.5), age = c(45, 55, 60), albumin = c(3.9, 3.2, 3.4),
                  edema = factor(c(0, 0, 1), levels = levels(pbc0$edema)))
p <- explain_boundary(predict(fit, new, times = c(5, 10), interval = "simulation", nsim = 2000))
cat("\nPredicted cumulative incidence (95% simulation intervals):\n")
ci <- function(v) sprintf("%.3f (%.3f-%.3f)", p[[v]], p[[paste0(v, "_lower")]], p[[paste0(v, "_upper")]])
print(data.frame(patient = p$id, years = p$time, transplant = ci("cif_transplant"),
                 death = ci("cif_death"), alive = round(p$survival, 3)), row.names = FALSE)
if (length(told))
  cat("The third patient has edema = 1: the transplant risk rests on the rate of 0 noted above;",
      "its interval reaches the exact Poisson upper limit for no transplants in that group's follow-up.\n",
      sep = "\n")

grDevices::png(out_png, width = 1000, height = 480)
explain_boundary(plot(fit, new, interval = "simulation", nsim = 500, aalen_johansen = pbc0,
                      xlab = "years"))
invisible(grDevices::dev.off())
cat(sprintf("\nCurves written to %s\n", normalizePath(out_png)))
# ---- how good the chosen learners' predictions are, on held-out folds -----
# Each patient's risks come from the refit without the patient's fold:
# IPCW Brier score, the null (Aalen-Johansen) model's, IPA and AUC.
for (j in c("transplant", "death")) {
  cat(sprintf("\nCross-validated accuracy for %s (learner %s):\n", j, fit$chosen[[j]]))
  print(explain_boundary(pch_score(fit, pbc0, times = c(5, 10), cause = j, cv = TRUE)))
}
cal <- explain_boundary(pch_calibration(fit, pbc0, times = c(5, 10), cause = "death", cv = TRUE,
                                        groups = 5))
print(cal)
cal_png <- file.path(dirname(out_png), "pbc-calibration.png")
grDevices::png(cal_png, width = 1000, height = 480)
plot(cal, main = sprintf("Death by %d years: held-out predictions", c(5, 10)))
invisible(grDevices::dev.off())
cat(sprintf("Calibration plot written to %s\n", normalizePath(cal_png)))

cat(sprintf("Done in %.1f seconds.\n", proc.time()[["elapsed"]] - t0))
