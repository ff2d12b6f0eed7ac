# Risk sets of follow-up with competing risks, and the estimators read off
# them once for the whole package: the Kaplan-Meier estimate of remaining
# uncensored and the Aalen-Johansen cumulative incidence (left-truncated
# when entry times are given).

# The risk-set table: subjects sorted once by (stratum, time); one row per
# distinct (stratum, time) with the number at risk there and the numbers
# with the cause (status 1), another cause (2) and censoring (0). `run` maps
# each subject (in the original order) to its row. With `entry` (delayed
# entry, or the rows of counting-process follow-up), a subject is at risk at
# t when entry < t <= time; without it, when t <= time.
risk_set_table <- function(time, status, strata, entry = NULL) {
  n <- length(time)
  if (!n) return(list(time = double(), stratum = integer(), nrisk = double(),
                      d1 = double(), d2 = double(), cens = double(),
                      first = logical(), run = integer()))
  o <- if (all(strata == 1L)) order(time, method = "radix")
       else order(strata, time, method = "radix")
  ts <- time[o]
  ss <- strata[o]
  new <- c(TRUE, ts[-1L] != ts[-n] | ss[-1L] != ss[-n])
  run <- cumsum(new)
  nr <- run[n]
  start <- which(new)
  st <- status[o]
  rs <- ss[start]
  size <- tabulate(ss, max(ss))
  stratum_end <- cumsum(size)[rs]
  nrisk <- as.double(stratum_end - start + 1L)
  if (!is.null(entry) && any(entry > 0)) {
    # take off those not yet entered: entry >= t
    for (s in unique(rs)) {
      e <- sort(entry[strata == s])
      r <- which(rs == s)
      nrisk[r] <- nrisk[r] - (length(e) - findInterval(ts[start[r]], e, left.open = TRUE))
    }
  }
  rid <- integer(n)
  rid[o] <- run
  list(time = ts[start], stratum = rs, nrisk = nrisk,
       d1 = as.double(tabulate(run[st == 1L], nr)),
       d2 = as.double(tabulate(run[st == 2L], nr)),
       cens = as.double(tabulate(run[st == 0L], nr)),
       first = c(TRUE, rs[-1L] != rs[-nr]),
       run = rid)
}

# Cumulative product and sum within strata of a table sorted by stratum.
cum_by <- function(x, stratum, f) {
  if (!length(x) || stratum[1L] == stratum[length(stratum)]) return(f(x))
  unlist(lapply(split(x, stratum), f), use.names = FALSE)
}

# Value just before each row's time, within its stratum (`start` before the
# first time of a stratum).
lag_by <- function(v, first, start = 1) {
  out <- c(start, v[-length(v)])
  out[first] <- start
  out
}

# Kaplan–Meier estimate of remaining uncensored, G, at each row of the
# table: censoring is the event, and at a time with both events and
# censoring the events come first (the subjects at risk of censoring at s
# are those with time > s or censored at s), the usual reverse Kaplan–Meier.
censoring_km <- function(tab) {
  at_risk <- tab$nrisk - tab$d1 - tab$d2
  haz <- numeric(length(at_risk))
  k <- tab$cens > 0
  haz[k] <- tab$cens[k] / at_risk[k]
  cum_by(1 - haz, tab$stratum, cumprod)
}

# Aalen–Johansen estimate of the cumulative incidence of the cause at each
# row of the table.
aalen_johansen <- function(tab) {
  surv <- cum_by(1 - (tab$d1 + tab$d2) / tab$nrisk, tab$stratum, cumprod)
  cum_by(lag_by(surv, tab$first) * tab$d1 / tab$nrisk, tab$stratum, cumsum)
}

# A step function of the table (right-continuous, `start` before the first
# time) evaluated at the horizons for every stratum: an S x length(times)
# matrix.
step_at <- function(tab, v, times, nstrata, start) {
  out <- matrix(start, nstrata, length(times))
  if (!length(v)) return(out)
  for (s in seq_len(nstrata)) {
    rows <- which(tab$stratum == s)
    if (!length(rows)) next
    k <- findInterval(times, tab$time[rows])
    out[s, k > 0L] <- v[rows[k[k > 0L]]]
  }
  out
}

