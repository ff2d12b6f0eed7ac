# Follow-up simulated from a known piecewise-constant model: two causes,
# a binary covariate x (rate ratio exp(beta[j]) for cause j), a continuous
# covariate age with no effect, uniform censoring.
sim_pch <- function(n, breaks = c(0, 1, 2, 4), h0 = rbind(c(0.10, 0.15, 0.20), c(0.05, 0.05, 0.10)),
                    beta = c(0.7, -0.5), cens = max(breaks) * 1.2, seed = 1) {
  set.seed(seed)
  x <- rbinom(n, 1, 0.4)
  age <- round(rnorm(n, 60, 10), 1)
  K <- length(breaks) - 1L
  time <- rep(NA_real_, n)
  cause <- integer(n)
  for (q in seq_len(K)) {
    live <- is.na(time)
    h <- cbind(h0[1, q] * exp(beta[1] * x[live]), h0[2, q] * exp(beta[2] * x[live]))
    tot <- rowSums(h)
    w <- rexp(sum(live), tot)
    hit <- w < breaks[q + 1L] - breaks[q]
    idx <- which(live)[hit]
    time[idx] <- breaks[q] + w[hit]
    cause[idx] <- 1L + (runif(length(idx)) > h[hit, 1] / tot[hit])
  }
  time[is.na(time)] <- max(breaks)
  c_time <- runif(n, 0, cens)
  cens_first <- c_time < time
  time <- pmin(time, c_time, max(breaks))
  cause[cens_first] <- 0L
  data.frame(id = sprintf("s%05d", seq_len(n)), time = time, status = cause,
             event = factor(cause, 0:2, c("censored", "a", "b")),
             x = factor(x, 0:1, c("no", "yes")), age = age)
}

# True cumulative incidence of the simulation model at `times` for x = xv.
true_cif <- function(times, xv, breaks = c(0, 1, 2, 4), h0 = rbind(c(0.10, 0.15, 0.20), c(0.05, 0.05, 0.10)),
                     beta = c(0.7, -0.5)) {
  h <- h0 * exp(beta * xv)
  sapply(times, function(t) {
    F <- c(0, 0); S <- 1
    for (q in seq_len(length(breaks) - 1L)) {
      d <- min(t, breaks[q + 1L]) - breaks[q]
      if (d <= 0) break
      tot <- sum(h[, q])
      F <- F + S * h[, q] / tot * (1 - exp(-tot * d))
      S <- S * exp(-tot * d)
    }
    F
  })
}

# The cut points a set-up fixed for the steps() variable written `label`.
setup_cuts <- function(setup, label) {
  v <- Filter(function(v) identical(v$label, label), setup$vars)
  stopifnot(length(v) == 1L)
  v[[1L]]$cuts
}

# Competing risks with continuous covariates: cause "a" log-linear in age
# (log rate ratio `beta_age` per year) and in bmi, cause "b" in the factor
# x; constant baseline rates, follow-up to 10. With `split`, each subject
# enters at a delayed time (those with an event before it are never seen)
# and its bmi rises by 2 half way through its follow-up: two rows in
# counting-process form.
sim_numeric <- function(n, beta_age = 0.045, seed = 1, split = FALSE) {
  set.seed(seed)
  age <- runif(n, 40, 80)
  bmi <- rnorm(n, 27, 4)
  x <- rbinom(n, 1, 0.4)
  ha <- 0.02 * exp(beta_age * (age - 60) + 0.03 * (bmi - 27))
  hb <- 0.01 * exp(0.5 * x)
  ta <- rexp(n, ha)
  tb <- rexp(n, hb)
  cz <- pmin(runif(n, 2, 12), 10)
  time <- pmin(ta, tb, cz)
  status <- ifelse(cz <= pmin(ta, tb), 0L, ifelse(ta < tb, 1L, 2L))
  d <- data.frame(id = seq_len(n), age = age, bmi = bmi, x = factor(x, 0:1, c("no", "yes")),
                  time = time, status = status)
  d$event <- factor(status, 0:2, c("censored", "a", "b"))
  if (!split) return(d)
  entry <- runif(n, 0, 2) * (runif(n) < 0.5)
  d <- d[d$time > entry, ]
  d$start <- entry[d$id]
  mid <- (d$start + d$time) / 2
  first <- transform(d, time = mid, status = 0L)
  second <- transform(d, start = mid, bmi = bmi + 2)
  out <- rbind(first, second)
  out$event <- factor(out$status, 0:2, c("censored", "a", "b"))
  out[order(out$id, out$start), ]
}
