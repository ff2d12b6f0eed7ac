# The errors users meet, word for word: every exported function's argument
# errors in one table. A change of wording shows here as a reviewed change of
# tests/testthat/_snaps/utils-conditions.md.

haz <- cbind(relapse = c(0.1, 0.2), death = c(0.1, 0.3))
cols3 <- design_numeric(c(1, 2, 3), ncuts = 1, name = "x")
fac3 <- design_factor(c("a", "b", "a"), name = "f")
b <- c(0, 1, 2)

error_cases <- list(
  # person_period()
  quote(person_period()),
  quote(person_period(1)),
  quote(person_period(time = 1, breaks = b)),
  quote(person_period(1, 0)),
  quote(person_period(survival::Surv(1, 1))),
  quote(person_period(1, 0, c(0, 2, 1))),
  quote(person_period(1, 0, c(1, 2))),
  quote(person_period(1, 0, 2)),
  quote(person_period(1, 0, c(0, NA))),
  quote(person_period("1", 0, b)),
  quote(person_period(NA, 0, b)),
  quote(person_period(-1, 0, b)),
  quote(person_period(Inf, 0, b)),
  quote(person_period(3, 0, b)),
  quote(person_period(1, 1.5, b)),
  quote(person_period(1, NA, b)),
  quote(person_period(1, "death", b)),
  quote(person_period(1:2, 1, b)),
  quote(person_period(1, 3, b, causes = 2)),
  quote(person_period(1, 1, b, causes = c("a", "a"))),
  quote(person_period(1, factor("x"), b, causes = "a")),
  quote(person_period(1, 1, b, weights = -1)),
  quote(person_period(1:2, c(1, 1), b, weights = 1:3)),
  quote(person_period(1:2, c(1, 1), b, group = list(g = 1))),
  quote(person_period(1, 1, b, group = list(interval = 1))),
  quote(person_period(1, 1, b, censor_at_last_break = NA)),
  quote(person_period(survival::Surv(c(0, 1), c(1, 2), c(1, 0)), breaks = b)),
  quote(person_period(survival::Surv(1, 1), 1, breaks = b)),
  quote(person_period(survival::Surv(1, 1), b)),
  # design_*()
  quote(design_numeric()),
  quote(design_numeric("a")),
  quote(design_numeric(c(1, NA, 3))),
  quote(design_numeric(c(1, Inf, 3))),
  quote(design_numeric(1:3, ncuts = NA)),
  quote(design_numeric(1:3, ncuts = 2.5)),
  quote(design_numeric(1:3, ncuts = 0)),
  quote(design_numeric(1:3, digits = 0)),
  quote(design_numeric(1:3, name = NA_character_)),
  quote(design_numeric(1:3, na = "drop")),
  quote(design_factor()),
  quote(design_factor(list(1, 2))),
  quote(design_factor(c("a", NA))),
  quote(design_factor(c("a", "b"), drop = "c")),
  quote(design_interactions(cols3)),
  quote(design_interactions(cols3, 1:3)),
  quote(design_interactions(cols3, fac3, sep = NULL)),
  quote(design_interactions(cols3, fac3, spe = "-")),
  quote(design_matrix(cols3, design_numeric(1:4, 1))),
  quote(design_matrix(cols3, drop_empty = NA)),
  quote(design_matrix(cols3, drop_emtpy = FALSE)),
  quote(design_frame(cols3, max_cells = 2)),
  quote(design_frame(cols3, max_cell = 10)),
  quote(print(cols3, digits = 3)),
  quote(design_encode()),
  quote(design_encode(cols3)),
  quote(design_encode(list(), 1)),
  quote(design_encode(cols3, c(1, NA))),
  quote(design_encode(fac3, c("a", "z"))),
  quote(design_encode(design_interactions(cols3, fac3), 1:3)),
  quote(index_intersect()),
  quote(index_intersect(c(3L, 1L), 1:3)),
  quote(index_intersect(c(1L, 1L), 1:3)),
  quote(index_intersect(list(1:2, c(0, 1)))),
  quote(index_intersect(c(1, 2.5))),
  quote(index_intersect(1:3, 2:3, nthreads = 2)),
  quote(index_intersect(a = 1:3, b = stop("not evaluated"))),
  # cv_deviance(), cv_deviance_hazard()
  quote(cv_deviance()),
  quote(cv_deviance(matrix(0, 2, 1))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), fold = c(1, 2))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1))),
  quote(cv_deviance_hazard()),
  quote(cv_deviance_hazard(data.frame(h = 1))),
  quote(cv_deviance_hazard(data.frame(h = 1), "h", event = 0, fold = 1)),
  quote(cv_deviance_hazard(data.frame(h = 1), "h", 1, fold = 1)),
  quote(cv_deviance_hazard(data.frame(h = 1), "h", 1, 0)),
  quote(cv_deviance("a", c(1, 1), c(0, 1), c(1, 2))),
  quote(cv_deviance(list(a = 1:3), c(1, 1), c(0, 1), c(1, 2))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, -1), c(0, 1), c(1, 2))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 2), c(1, 2))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, NA), c(1, 2))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1, 1), c(1, 2))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1), c(1, 1.9))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1), c(0, 1))),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1), c(1, 2), nfold = 1)),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1), factor(1:2), nfold = 3)),
  quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1), c(1, 2), eps = -1)),
  quote(cv_deviance_hazard(list(h = 1), "h", 1, 0, 1)),
  quote(cv_deviance_hazard(data.frame(h = 1), "g", 1, 0, 1)),
  quote(cv_deviance_hazard(data.frame(h = "a"), "h", 1, 0, 1)),
  quote(cv_deviance_hazard(data.frame(h = 1), "h", c(1, 1), 0, 1)),
  quote(cv_deviance_hazard(data.frame(h = 1), "h", 1, 2, 1)),
  # pch_predict(), pch_survival(), pch_cif()
  quote(pch_predict()),
  quote(pch_predict(haz, id = 1:2)),
  quote(pch_predict(haz, 1)),
  quote(pch_survival(dt = 1, id = 1:2)),
  quote(pch_survival(haz, id = 1:2)),
  quote(pch_survival(haz, 1)),
  quote(pch_cif(id = 1:2, dt = 1, cause = 2)),
  quote(pch_cif(haz, cause = 2)),
  quote(pch_cif(haz, 1)),
  quote(pch_predict("a", 1, 1)),
  quote(pch_predict(matrix(0, 1, 0), 1, 1)),
  quote(pch_predict(haz, dt = 1, id = c(1, 1, 1))),
  quote(pch_survival(haz, dt = 1, id = c(1, 1, 1))),
  quote(pch_cif(haz, dt = 1, id = c(1, 1, 1))),
  quote(pch_predict(haz, dt = c(1, 1, 1), id = 1:2)),
  quote(pch_predict(haz, dt = c(1, -1), id = 1:2)),
  quote(pch_predict(haz, dt = 1, id = c(1, NA))),
  quote(pch_predict(haz, dt = 1, id = list(1, 2))),
  quote(pch_survival(rbind(haz, haz), dt = 1, id = c(1, 2, 1, 2))),
  quote(pch_survival(cbind(0.1, c(0.1, -1)), dt = 1, id = c(1, 1))),
  quote(pch_cif(haz, 1, 1:2, cause = 1.7)),
  quote(pch_cif(haz, 1, 1:2, cause = 3)),
  quote(pch_cif(haz, 1, 1:2, cause = "cancer")),
  quote(pch_cif(haz, 1, 1:2, method = "exact")),
  quote(pch_predict(haz, 1, 1:2, nonfinite = NA)),
  quote(pch_predict(haz, 1, 1:2, reused_ids = TRUE)),
  # follow-up read from Surv objects, and rows of nothing
  quote(person_period(survival::Surv(c(1, Inf), c(1, 0)), breaks = b)),
  quote(person_period(survival::Surv(c(1, 2), c(2, NA), type = "interval2"), breaks = b)),
  quote(cv_deviance(matrix(0, 0, 1), numeric(), numeric(), integer()))
)

test_that("every exported function's errors, word for word", {
  for (cs in error_cases)
    eval(bquote(expect_snapshot(error = TRUE, cnd_class = TRUE, cran = TRUE, .(cs))))
})

test_that("every error is classed and carries the call the user made", {
  for (cs in error_cases) {
    err <- tryCatch(eval(cs), error = identity)
    expect_s3_class(err, "tarnwick_error")
    expect_true(inherits(err, c("tarnwick_error_argument", "tarnwick_error_data")),
                label = deparse(cs))
    # an S3 method's call names the method, as R's own errors there do
    called <- as.character(conditionCall(err)[[1]])
    fn <- as.character(cs[[1]])
    expect_true(called == fn || startsWith(called, paste0(fn, ".")), label = deparse(cs))
  }
})
