# The simulated competing risks of bench/bench-smooth.R and
# bench/bench-engines.R, and their true cumulative incidence by quadrature
# (see bench/bench-smooth.R for the model). Sourced by those scripts.

causes <- c("censored", "relapse", "death")

# ---- the true model ---------------------------------------------------------

par1 <- list(lambda = 0.012, shape = 1.2, male = 0.3)
par2 <- list(lambda = 0.010, shape = 1.5, male = 0.25, age = 0.06)

# Linear predictors of the two causes (age in years).
lp_relapse <- function(age, male, effect)
  par1$male * male + switch(effect,
                            smooth = 0.045 * (age - 60),
                            step = log(2) * (age >= 65))
lp_death <- function(age, male) par2$male * male + par2$age * (age - 60)

# Weibull cumulative hazard lambda t^a exp(lp) and hazard.
cumhaz <- function(t, p, lp) p$lambda * t^p$shape * exp(lp)
haz <- function(t, p, lp) p$lambda * p$shape * t^(p$shape - 1) * exp(lp)

# Cumulative incidence of both causes and survival of one profile at
# `times` (increasing), the integrals taken between consecutive times.
true_curves <- function(age, male, effect, times) {
  l1 <- lp_relapse(age, male, effect)
  l2 <- lp_death(age, male)
  surv <- function(u) exp(-cumhaz(u, par1, l1) - cumhaz(u, par2, l2))
  piece <- function(f) cumsum(mapply(function(a, b)
    stats::integrate(function(u) f(u) * surv(u), a, b, rel.tol = 1e-11, abs.tol = 0,
                     subdivisions = 1000L)$value, c(0, times[-length(times)]), times))
  list(cif1 = piece(function(u) haz(u, par1, l1)),
       cif2 = piece(function(u) haz(u, par2, l2)),
       surv = surv(times))
}

# Profiles x horizons matrix of the true cause-1 incidence; stops if the
# three curves do not add up to one.
true_cif <- function(profiles, effect, times) {
  cur <- lapply(seq_len(nrow(profiles)), function(i)
    true_curves(profiles$age[i], profiles$sex[i] == "m", effect, times))
  total <- vapply(cur, function(z) z$cif1 + z$cif2 + z$surv, numeric(length(times)))
  stopifnot(max(abs(total - 1)) < 1e-9)
  t(vapply(cur, `[[`, numeric(length(times)), "cif1"))
}

# Cause-1 incidence under the piecewise-constant hazards nearest the true
# ones on `breaks` (the rate of each cause in an interval its true
# cumulative hazard over the interval divided by its width): what a model
# with the true covariate effects would miss on that grid alone.
pch_floor_cif <- function(profiles, effect, breaks, times) {
  grid <- sort(unique(c(breaks, times)))
  w <- diff(grid)
  k <- findInterval(grid[-1L], breaks, left.open = TRUE)   # the interval of each piece
  t(vapply(seq_len(nrow(profiles)), function(i) {
    male <- profiles$sex[i] == "m"
    r1 <- diff(cumhaz(breaks, par1, lp_relapse(profiles$age[i], male, effect))) / diff(breaks)
    r2 <- diff(cumhaz(breaks, par2, lp_death(profiles$age[i], male))) / diff(breaks)
    r1 <- r1[k]
    r <- r1 + r2[k]
    s_start <- exp(-cumsum(c(0, r * w)))[seq_along(w)]
    f1 <- cumsum(s_start * r1 / r * -expm1(-r * w))
    f1[match(times, grid[-1L])]
  }, numeric(length(times))))
}

# Latent event times of both causes, by inversion of the Weibull cumulative
# hazards.
latent_times <- function(age, male, effect) {
  n <- max(length(age), length(male))
  list(t1 = (rexp(n) / (par1$lambda * exp(lp_relapse(age, male, effect))))^(1 / par1$shape),
       t2 = (rexp(n) / (par2$lambda * exp(lp_death(age, male))))^(1 / par2$shape))
}

# Subjects drawn from the model: age in whole days, latent times, censoring.
simulate_subjects <- function(n, effect) {
  age <- round(runif(n, 40, 85) * 365.25) / 365.25
  sex <- factor(sample(c("f", "m"), n, TRUE))
  lt <- latent_times(age, sex == "m", effect)
  cens <- pmin(runif(n, 5, 10), rexp(n, 0.02))
  time <- pmin(lt$t1, lt$t2, cens)
  status <- ifelse(time == lt$t1, 1L, ifelse(time == lt$t2, 2L, 0L))
  data.frame(id = seq_len(n), age = age, sex = sex, time = time, status = status,
             cause = factor(status, 0:2, causes))
}
