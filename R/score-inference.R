# Standard errors of the IPCW accuracy measures from their influence
# functions. Each measure is a smooth function of sums over subjects and of
# the Kaplan–Meier estimate G of censoring, so that
#   measure - truth ~ (1/n) sum_i IF_i,
# where IF_i = (the subject's own term, G taken as known)
#            + (the effect of subject i on G through the weights 1/G).
# The second part uses the influence function of the Kaplan–Meier
# estimator, IF_i(G(s)) / G(s) = -int_0^s dM_i^C(u) / y(u), with M_i^C the
# censoring martingale of subject i and y(u) the share of subjects still at
# risk of censoring at u. The standard error is sd(IF) / sqrt(n).

# The censoring part of the influence functions, one vector per column of
# `a`: subject j's term carries the weight 1/G(s_j), s_j = T_j- for an
# event by the horizon and the horizon for the event-free, and `a[j, ]` is
# n times the derivative of the measure with respect to log(1/G(s_j)) (zero
# for subjects censored by the horizon). Then
#   c_i = sum_j a_j / n int_[0, s_j] dM_i^C(u) / y(u)
#       = 1{i censored} S(T_i) / r(T_i) - sum_{u <= T_i} d(u) S(u) / r(u)^2,
# over the censoring times u of i's stratum up to the horizon, with r(u)
# the number with T >= u in the stratum, d(u) the number censored at u and
# S(u) the sum of a_j over the subjects of the stratum with T_j > u. The
# martingale is that of the censoring hazard d(u) / r(u) of the
# Nelson–Aalen form, everyone with T >= u at risk, as riskRegression
# computes it; with tied times this differs from the Kaplan–Meier of the
# weights (events before censoring) by terms of order 1/n in the standard
# error.
censoring_influence <- function(a, tab, out, t) {
  a <- as.matrix(a)
  if (is.null(tab$sorted)) tab <- sorted_runs(tab)
  last <- stratum_last(tab$stratum)[tab$stratum]        # last row of each row's stratum
  k <- (tab$cens > 0 & tab$time <= t) / tab$nrisk
  haz <- tab$cens / tab$nrisk
  row <- tab$run
  cens <- out$status == 0L
  res <- matrix(0, nrow(a), ncol(a), dimnames = list(NULL, colnames(a)))
  for (m in seq_len(ncol(a))) {
    upto <- cumsum(a[tab$sorted, m])[tab$ends]          # sums over the rows up to each row
    jump <- (upto[last] - upto) * k                     # S(u) / r(u)
    comp <- cum_by(jump * haz, tab$stratum, cumsum)     # sum of d S / r^2 up to u
    res[, m] <- cens * jump[row] - comp[row]
  }
  res
}

# The subjects in the order of the rows of the risk-set table (`sorted`)
# and the position of each row's last subject in it (`ends`): sums over
# subjects by row from one running sum.
sorted_runs <- function(tab) {
  tab$sorted <- order(tab$run, method = "radix")
  tab$ends <- cumsum(tabulate(tab$run, length(tab$time)))
  tab
}

# Position of the last row of each stratum, indexed by stratum code.
stratum_last <- function(stratum) {
  out <- integer(max(stratum))
  out[stratum] <- seq_along(stratum)
  out
}

# Terms of the weighted AUC that its influence function needs: for each
# subject with weight w > 0, the weighted mass of controls with a lower
# risk (cases), or of cases with a higher risk (controls), ties counting one
# half. Returns the AUC and the subjects' own influence terms (n times the
# derivative with respect to log w_j), zero for those without weight; with
# `terms = FALSE` the AUC alone (`own` NULL).
auc_influence <- function(risk, w, y, terms = TRUE) {
  n <- length(risk)
  keep <- which(w > 0)
  yk <- y[keep]
  if (!any(yk == 1) || all(yk == 1)) return(list(auc = NA_real_, own = rep(NA_real_, n)))
  o <- order(risk[keep], method = "radix")
  r <- risk[keep][o]
  wk <- w[keep][o]
  case <- yk[o] == 1
  m <- length(r)
  last <- c(which(diff(r) != 0), m)
  cc <- cumsum(wk * case)[last]
  cd <- cumsum(wk * !case)[last]
  c_g <- diff(c(0, cc))
  d_g <- diff(c(0, cd))
  W1 <- cc[length(cc)]
  W2 <- cd[length(cd)]
  below <- c(0, cd[-length(cd)]) + 0.5 * d_g           # controls under a case
  above <- W1 - cc + 0.5 * c_g                         # cases over a control
  auc <- sum(c_g * below) / (W1 * W2)
  if (!terms) return(list(auc = auc, own = NULL))
  group <- rep.int(seq_along(last), diff(c(0L, last)))
  mass <- ifelse(case, below[group], above[group])
  own <- wk * n * (mass / (W1 * W2) - auc * ifelse(case, 1 / W1, 1 / W2))
  out <- numeric(n)
  out[keep[o]] <- own
  list(auc = auc, own = out)
}

# Standard error of an estimate from its influence function.
# Subjects without a term (NA: the AUC of a held-out fold without cases
# or controls) are left out.
if_se <- function(IF) {
  IF <- IF[!is.na(IF)]
  if (length(IF) < 2L) return(NA_real_)
  stats::sd(IF) / sqrt(length(IF))
}

# Wald intervals at level 95%, cut to the range of the measure.
wald_bounds <- function(est, se, range = c(-Inf, Inf)) {
  z <- stats::qnorm(0.975)
  list(lower = max(est - z * se, range[1L]), upper = min(est + z * se, range[2L]))
}

# Standard errors and intervals of Brier score, IPA and AUC of one model at
# one horizon from the influence functions (columns brier, null, auc), and
# the influence function of the IPA by the delta method.
score_inference <- function(IF, brier, brier_null, auc) {
  IF <- cbind(IF, ipa = ipa_influence(IF[, "brier"], IF[, "null"], brier, brier_null))
  res <- list()
  for (v in c("brier", "ipa", "auc")) {
    est <- switch(v, brier = brier, ipa = 1 - brier / brier_null, auc = auc)
    se <- if (is.na(est)) NA_real_ else if_se(IF[, v])
    b <- wald_bounds(est, se, if (v == "ipa") c(-Inf, 1) else c(0, 1))
    res[paste0(v, c("_se", "_lower", "_upper"))] <- list(se, b$lower, b$upper)
  }
  list(table = res, IF = IF)
}

# IPA = 1 - B / B0: its influence function from those of B and B0.
ipa_influence <- function(if_b, if_b0, b, b0) {
  -if_b / b0 + b * if_b0 / b0^2
}

# Differences between every pair of models at every horizon: the later
# model minus the earlier one (as riskRegression's contrasts), with the
# standard error of the difference of their influence functions (the same
# subjects), its Wald interval and the two-sided p-value of no difference.
score_differences <- function(res, IFs) {
  models <- unique(res$model)
  if (length(models) < 2L) return(NULL)
  rows <- list()
  for (j in which(res$model != models[1L])) {
    earlier <- models[seq_len(match(res$model[j], models) - 1L)]
    for (i in which(res$model %in% earlier & res$time == res$time[j])) {
      for (v in c("brier", "ipa", "auc")) {
        d <- res[[v]][j] - res[[v]][i]
        se <- if (is.na(d)) NA_real_ else if_se(IFs[[j]][, v] - IFs[[i]][, v])
        b <- wald_bounds(d, se)
        rows[[length(rows) + 1L]] <- data.frame(
          model = res$model[j], reference = res$model[i], cause = res$cause[j],
          time = res$time[j], measure = v, difference = d, se = se, lower = b$lower,
          upper = b$upper, p_value = 2 * stats::pnorm(-abs(d / se)), stringsAsFactors = FALSE)
      }
    }
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}
