library(survival)

# Every print method takes `digits` as R's print methods do, refuses a
# count R cannot show, and refuses arguments it does not know.
test_that("print methods take digits and refuse unknown arguments", {
  d <- sim_pch(300, seed = 4)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                     learners = list(a = ~ intervals() + x, b = ~ intervals() + steps(age, 2)))
  tab <- pch_tabulate(setup, d)
  fit <- pch_fit(tab)
  objects <- list(setup = setup, table = tab, fit = fit, summary = summary(fit),
                  score = pch_score(fit, d, times = 2),
                  calibration = pch_calibration(fit, d, times = 2, groups = 3),
                  columns = design_factor(c("a", "b", "a"), name = "f"),
                  term = setup$vars[[1L]])
  for (nm in names(objects)) {
    x <- objects[[nm]]
    expect_output(print(x, digits = 3), label = nm)
    expect_error(print(x, digits = 0), class = "tarnwick_error_argument", label = nm)
    expect_error(print(x, digitz = 3), class = "tarnwick_error_argument", label = nm)
  }
})
