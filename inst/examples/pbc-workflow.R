# Competing risks in primary biliary cholangitis (survival::pbc): liver
# transplant and death. From raw follow-up to person-period data, sparse
# design columns, cause-specific Poisson models, learners compared by
# 10-fold cross-validated deviance, and cumulative incidence curves, with the
# baseline checked against the Aalen-Johansen estimate.
suppressPackageStartupMessages({
  library(tarnwick)
  library(survival)
})
t0 <- proc.time()[["elapsed"]]
out_png <- if (exists("png_file")) png_file else "pbc-cumulative-incidence.png"

pbc0 <- survival::pbc[!is.na(survival::pbc$time), ]
years <- pbc0$time / 365.25
status <- pbc0$status                  # 0 censored, 1 transplant, 2 death
causes <- c("transplant", "death")
n <- nrow(pbc0)

cat("tarnwick: competing risks in survival::pbc\n")
cat(sprintf("%d patients, %d transplants, %d deaths, %d censored; follow-up up to %.1f years\n\n",
            n, sum(status == 1), sum(status == 2), sum(status == 0), max(years)))

# ---- person-period data ---------------------------------------------------
K <- 50
breaks <- seq(0, max(years), length.out = K + 1)
grouped <- person_period(years, status, breaks, group = list(all = rep(1L, n)),
                         causes = causes)
pp <- person_period(years, status, breaks, causes = causes)
pp <- pp[pp$exposure > 0, ]
cat(sprintf("Grid: %d intervals of %.2f years\n", K, breaks[2]))
cat(sprintf("Grouped person-period data: %d rows; individual: %d rows\n\n",
            nrow(grouped), nrow(pp)))

# ---- baseline hazards and the Aalen-Johansen check -------------------------
# A cause-specific Poisson model with one rate per interval, fitted on the
# grouped data: the piecewise-constant baseline.
fit_baseline <- function(ev) {
  m <- suppressWarnings(glm(ev ~ 0 + factor(interval), family = poisson(),
                            offset = log(exposure), data = grouped))
  exp(unname(coef(m)))
}
base_haz <- sapply(grouped[paste0("event_", causes)], fit_baseline)
colnames(base_haz) <- causes
base <- pch_predict(base_haz, dt = diff(breaks), id = rep(1L, K))

aj <- survfit(Surv(years, factor(status, 0:2, c("censored", causes))) ~ 1)
aj_at <- summary(aj, times = breaks[-1], extend = TRUE)$pstate
aj_cif <- aj_at[, match(causes, aj$states)]
diff_cif <- abs(as.matrix(base[paste0("cif_", causes)]) - aj_cif)
largest <- apply(diff_cif, 2, max)
cat("Baseline cumulative incidence against Aalen-Johansen (survival::survfit)\n")
for (k in seq_along(causes))
  cat(sprintf("  %-10s at %.1f years: %.3f vs %.3f; largest |difference| over the %d breaks: %.4f\n",
              causes[k], max(years), base[K, paste0("cif_", causes[k])], aj_cif[K, k], K,
              largest[k]))
cat(sprintf("  %s: every break within 0.02\n\n",
            if (all(largest < 0.02)) "agreement" else "DISAGREEMENT"))

# ---- design columns ---------------------------------------------------------
x <- pbc0[pp$id, ]
interval <- design_factor(pp$interval, name = "interval")
bili <- design_numeric(x$bili, ncuts = 4, name = "bili")
age <- design_numeric(x$age, ncuts = 4, name = "age")
albumin <- design_numeric(x$albumin, ncuts = 4, name = "albumin")
edema <- design_factor(x$edema, name = "edema", drop = "0")
bili_edema <- design_interactions(bili, edema)
learners <- list(
  baseline = design_matrix(interval),
  bili = design_matrix(interval, bili),
  main = design_matrix(interval, bili, age, albumin, edema),
  main_bili_edema = design_matrix(interval, bili, age, albumin, edema, bili_edema)
)
cat("Learners (columns of the sparse design):\n")
for (l in names(learners))
  cat(sprintf("  %-16s %3d columns, %6d nonzeros\n", l, ncol(learners[[l]]),
              length(learners[[l]]@x)))
cat("  e.g.", paste(utils::head(colnames(learners$main_bili_edema)[-(1:K)], 6), collapse = ", "),
    "...\n\n")

# ---- 10-fold cross-validated deviance, folds by patient -------------------
fit_rates <- function(X, y, offset) {
  fit <- suppressWarnings(glm.fit(as.matrix(X), y, offset = offset, family = poisson()))
  beta <- fit$coefficients
  beta[is.na(beta)] <- 0
  beta
}
set.seed(2026)
nfold <- 10
fold <- sample(rep_len(seq_len(nfold), n))[pp$id]
cv <- 0
for (cause in causes) {
  y <- pp[[paste0("event_", cause)]]
  eta <- sapply(learners, function(X) {
    e <- numeric(nrow(X))
    for (f in seq_len(nfold)) {
      train <- fold != f
      beta <- fit_rates(X[train, ], y[train], log(pp$exposure[train]))
      e[!train] <- as.vector(X[!train, ] %*% beta)
    }
    e
  })
  cv <- cv + cv_deviance(eta, pp$exposure, y, fold, nfold)
}
total <- cv["total", ]
cat("10-fold cross-validated Poisson deviance (both causes, lower is better):\n")
print(round(total, 1))
chosen <- names(which.min(total))
cat(sprintf("Chosen learner: %s\n\n", chosen))

# ---- cumulative incidence of example patients ------------------------------
examples <- pbc0[c(which.min(pbc0$bili), which.max(pbc0$bili),
                   which(pbc0$edema == 1)[1]), ]
examples$label <- sprintf("patient %d (bili %.1f, age %.0f, edema %s)",
                          examples$id, examples$bili, examples$age, examples$edema)
new_rows <- examples[rep(seq_len(nrow(examples)), each = K), ]
new_int <- rep(seq_len(K), nrow(examples))
encode <- list(
  interval = design_encode(interval, new_int),
  bili = design_encode(bili, new_rows$bili),
  age = design_encode(age, new_rows$age),
  albumin = design_encode(albumin, new_rows$albumin),
  edema = design_encode(edema, new_rows$edema),
  bili_edema = design_encode(bili_edema, list(new_rows$bili, new_rows$edema))
)
parts <- list(baseline = "interval", bili = c("interval", "bili"),
              main = c("interval", "bili", "age", "albumin", "edema"),
              main_bili_edema = names(encode))[[chosen]]
X_new <- do.call(design_matrix, c(unname(encode[parts]), drop_empty = FALSE))
X_new <- X_new[, colnames(learners[[chosen]])]
haz_new <- sapply(causes, function(cause) {
  beta <- fit_rates(learners[[chosen]], pp[[paste0("event_", cause)]], log(pp$exposure))
  exp(as.vector(X_new %*% beta))
})
curves <- pch_predict(haz_new, dt = rep(diff(breaks), nrow(examples)), id = new_rows$id)
curves$time <- rep(breaks[-1], nrow(examples))

cat("Predicted cumulative incidence at 5 and 10 years:\n")
at <- curves[curves$time %in% breaks[c(which.min(abs(breaks - 5)), which.min(abs(breaks - 10)))], ]
at$label <- examples$label[match(at$id, examples$id)]
print(data.frame(patient = at$label, years = round(at$time, 1),
                 transplant = round(at$cif_transplant, 3), death = round(at$cif_death, 3),
                 alive = round(at$survival, 3)), row.names = FALSE)

grDevices::png(out_png, width = 1000, height = 480)
op <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
cols <- c("#1b9e77", "#d95f02", "#7570b3")
for (cause in causes) {
  graphics::plot(NA, xlim = c(0, max(years)), ylim = c(0, 1), xlab = "years",
                 ylab = "cumulative incidence", main = sprintf("%s (%s learner)", cause, chosen))
  for (p in seq_len(nrow(examples))) {
    cp <- curves[curves$id == examples$id[p], ]
    graphics::lines(c(0, cp$time), c(0, cp[[paste0("cif_", cause)]]), col = cols[p], lwd = 2)
  }
  graphics::lines(c(0, breaks[-1]), c(0, base[[paste0("cif_", cause)]]), lty = 2)
  graphics::lines(c(0, aj$time), c(0, aj$pstate[, match(cause, aj$states)]), type = "s",
                  col = "grey40", lty = 3)
  graphics::legend("topleft", c(examples$label, "baseline (piecewise constant)", "Aalen-Johansen"),
                   col = c(cols, "black", "grey40"), lty = c(1, 1, 1, 2, 3), lwd = c(2, 2, 2, 1, 1),
                   bty = "n", cex = 0.8)
}
graphics::par(op)
invisible(grDevices::dev.off())
cat(sprintf("\nCurves written to %s\n", normalizePath(out_png)))
cat(sprintf("Done in %.1f seconds.\n", proc.time()[["elapsed"]] - t0))
