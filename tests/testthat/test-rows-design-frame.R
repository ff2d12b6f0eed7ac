# The documented routes from the design to a fitted Poisson model.

fit_data <- function() {
  set.seed(21)
  n <- 400
  age <- round(runif(n, 40, 80))
  sex <- factor(sample(c("f", "m"), n, replace = TRUE))
  time <- rexp(n, 0.08 * exp((age - 60) / 15 + 0.4 * (sex == "m")))
  status <- as.integer(time < 6)
  pp <- person_period(pmin(time, 6), status, breaks = c(0, 1, 3, 6))
  pp <- pp[pp$exposure > 0, ]
  list(pp = pp,
       iv = design_factor(pp$interval, name = "interval", drop = "1"),
       a = design_numeric(age[pp$id], ncuts = 3, name = "age"),
       s = design_factor(sex[pp$id], name = "sex", drop = "f"))
}

test_that("glm() on design_frame() columns and glm.fit() on the dense matrix agree", {
  d <- fit_data()
  df <- design_frame(d$iv, d$a, d$s)
  expect_identical(names(df), make.names(attr(df, "design_names")))
  expect_true(all(vapply(df, function(v) all(v %in% 0:1), TRUE)))
  dat <- cbind(d$pp[c("event_1", "exposure")], df)
  fit <- glm(event_1 ~ . - exposure + offset(log(exposure)), family = poisson, data = dat)
  X <- design_matrix(d$iv, d$a, d$s)
  expect_identical(unname(as.matrix(df)), `storage.mode<-`(unname(as.matrix(X)), "integer"))
  fit2 <- glm.fit(cbind(1, as.matrix(X)), d$pp$event_1, offset = log(d$pp$exposure),
                  family = poisson())
  expect_equal(unname(coef(fit)), unname(fit2$coefficients), tolerance = 1e-10)
  # the sparse matrix itself is what glm() cannot take
  expect_error(glm(d$pp$event_1 ~ X, family = poisson))
})

test_that("glmnet on the dgCMatrix with log(exposure) offset; newoffset gives counts or hazards", {
  skip_if_not_installed("glmnet")
  d <- fit_data()
  X <- design_matrix(d$iv, d$a, d$s)
  expect_s4_class(X, "dgCMatrix")
  off <- log(d$pp$exposure)
  g <- glmnet::glmnet(X, d$pp$event_1, family = "poisson", offset = off, lambda = 0)
  ref <- glm.fit(cbind(1, as.matrix(X)), d$pp$event_1, offset = off, family = poisson())
  counts <- predict(g, newx = X, newoffset = off, type = "response")[, 1]
  expect_equal(unname(counts), unname(ref$fitted.values), tolerance = 1e-3)  # glmnet stops at its default threshold
  rate <- predict(g, newx = X, newoffset = rep(0, nrow(X)), type = "response")[, 1]
  expect_equal(unname(rate * d$pp$exposure), unname(counts), tolerance = 1e-12)
  # without newoffset glmnet refuses, which is why the help says to give it
  expect_error(predict(g, newx = X, type = "response"))
  # the hazards feed pch_predict(): survival falls within each subject
  p <- pch_predict(rate, dt = d$pp$exposure, id = d$pp$id)
  expect_true(all(tapply(p$survival, p$id, function(s) all(diff(s) <= 0))))
  expect_equal(p$survival + p$cif_1, rep(1, nrow(p)), tolerance = 1e-14)
})
