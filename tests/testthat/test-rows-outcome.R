# Follow-up checked where an outcome is read: rows of one subject that
# overlap, infinite times, Surv types other than right-censored and
# counting-process follow-up, and a numeric status coded 0/1/2 in Surv().

overlap_error <- function(start, stop, id) {
  tryCatch({
    tarnwick:::check_overlaps(start, stop, id, call = quote(f()))
    NULL
  }, tarnwick_error_data = identity)
}

test_that("overlapping or repeated rows of one subject are found, whatever the order and id type", {
  cases <- list(
    list(id = c(1, 1, 2, 3), start = c(0, 3, 0, 0), stop = c(5, 8, 4, 6), rows = 1:2,
         pattern = "Subject '1' has overlapping rows 1 \\(0, 5\\] and 2 \\(3, 8\\]"),
    list(id = c("b", "a", "a", "c"), start = c(0, 3, 0, 0), stop = c(4, 8, 5, 6), rows = 2:3,
         pattern = "Subject 'a' has overlapping rows 2 \\(3, 8\\] and 3 \\(0, 5\\]"),
    list(id = factor(c(2, 1, 1, 1)), start = c(0, 0, 5, 0), stop = c(4, 5, 8, 5), rows = c(2L, 4L),
         pattern = "the same interval \\(0, 5\\] twice, in rows 2 and 4"),
    # a long row holding a later short one: neighbours once ordered by start
    list(id = c(7L, 7L, 7L), start = c(4, 0, 2), stop = c(5, 10, 3), rows = 2:3,
         pattern = "Subject '7' has overlapping rows 2 \\(0, 10\\] and 3 \\(2, 3\\]"),
    # rows that meet, rows in another order, and different subjects at once
    list(id = c(1, 2, 1, 2), start = c(5, 0, 0, 4), stop = c(8, 4, 5, 9), rows = NULL),
    list(id = c("x", "x", "y"), start = c(0, 2, 1), stop = c(2, 3, 3), rows = NULL)
  )
  for (cs in cases) {
    err <- overlap_error(cs$start, cs$stop, cs$id)
    if (is.null(cs$rows)) {
      expect_null(err)
      next
    }
    expect_s3_class(err, "tarnwick_error_data")
    expect_match(conditionMessage(err), cs$pattern)
    expect_match(conditionMessage(err), "counted twice")
    expect_identical(as.integer(err$row), as.integer(cs$rows))
    expect_identical(err$call, quote(f()))
  }
})

test_that("the overlap check refuses what survival's survcheck() flags, and only that", {
  set.seed(23)
  for (draw in 1:60) {
    n_id <- sample(2:6, 1)
    rows <- sample(1:4, n_id, TRUE)
    id <- rep(seq_len(n_id), rows)
    start <- round(runif(length(id), 0, 8))
    stop <- start + sample(1:4, length(id), TRUE)
    o <- sample(length(id))
    d <- data.frame(id = id[o], start = start[o], stop = stop[o], ev = c(1, numeric(length(o) - 1L)))
    flags <- survival::survcheck(survival::Surv(start, stop, ev) ~ 1, data = d, id = id)$flag
    want <- flags[["overlap"]] + flags[["duplicate"]] > 0
    for (ids in list(d$id, sprintf("s%d", d$id)))
      expect_identical(!is.null(overlap_error(d$start, d$stop, ids)), want,
                       label = sprintf("draw %d (%s ids)", draw, typeof(ids)))
  }
})

test_that("follow-up times must be finite wherever they are read", {
  d <- data.frame(t = c(1, 2, Inf, 3), s = c(1, 0, 1, 1))
  err <- expect_error(pch_setup(survival::Surv(t, s) ~ 1, d, learners = list(b = ~ intervals())),
                      class = "tarnwick_error_data")
  expect_match(conditionMessage(err), "must be finite; row 3 stops at Inf")
  expect_identical(err$row, 3L)
  expect_error(pch_breaks(survival::Surv(d$t, d$s)), "row 3 stops at Inf",
               class = "tarnwick_error_argument")
  expect_error(pch_breaks(d$t, d$s), "'time' must be finite", class = "tarnwick_error_argument")
  expect_error(tarnwick:::breaks_from_events(d$t, d$s, 1L, 5L), "finite to propose breaks",
               class = "tarnwick_error_data")
  expect_error(person_period(survival::Surv(d$t, d$s), breaks = 0:4), "row 3 stops at Inf",
               class = "tarnwick_error_argument")
  # unless infinite follow-up is ended at the last break, as documented
  pp <- person_period(survival::Surv(d$t, d$s), breaks = 0:4, censor_at_last_break = TRUE)
  expect_identical(pp, person_period(c(1, 2, 4, 3), c(1, 0, 0, 1), 0:4))
  # an outcome read directly, without Surv(): starts too
  err <- expect_error(tarnwick:::check_follow_up(list(start = c(0, -Inf), stop = c(1, 2)),
                                                 call = quote(f())), class = "tarnwick_error_data")
  expect_match(conditionMessage(err), "row 2 starts at -Inf")
})

test_that("Surv types other than right-censored and counting-process follow-up give one clean error", {
  d <- data.frame(l = c(1, 2, 3, 3), u = c(2, 4, NA, 3))
  expect_no_warning(err <- expect_error(
    pch_setup(survival::Surv(l, u, type = "interval2") ~ 1, d, learners = list(b = ~ intervals())),
    class = "tarnwick_error_argument"))
  expect_match(conditionMessage(err), "Surv\\(type = \"interval\"\\) is not supported")
  expect_no_warning(expect_error(pch_breaks(survival::Surv(d$l, d$u, type = "interval2")),
                                 "not supported", class = "tarnwick_error_argument"))
  # a type Surv() itself cannot build from the data is named as written
  resp <- list(lhs = quote(survival::Surv(l, u, type = "interval2")), env = globalenv())
  err <- tryCatch(tarnwick:::invalid_response(simpleWarning("Invalid interval"), resp, d,
                                              call = quote(f())), error = identity)
  expect_s3_class(err, "tarnwick_error_argument")
  expect_match(conditionMessage(err), "Surv\\(type = \"interval2\"\\) is not supported")
})

test_that("a Surv() status coded 0/1/2 gets the advice of a factor; a plain event vector reads the codes", {
  d <- data.frame(years = c(1, 2, 3, 4, 5, 6), status = c(0, 1, 2, 1, 2, 0), entry = 0)
  for (lhs in list(quote(Surv(years, status)), quote(survival::Surv(entry, years, status)))) {
    resp <- list(lhs = lhs, env = asNamespace("survival"))
    err <- tryCatch(tarnwick:::invalid_response(simpleWarning("Invalid status value, converted to NA"),
                                                resp, d, call = quote(f())), error = identity)
    expect_s3_class(err, "tarnwick_error_data")
    expect_match(conditionMessage(err), "Invalid status value, converted to NA\\. 'status' holds the codes 0/1/2")
    expect_match(conditionMessage(err),
                 "factor\\(status, 0:2, c\\(\"censored\", \"cause1\", \"cause2\"\\)\\)\\)\\.$")
  }
  # other failures keep Surv()'s own words
  resp <- list(lhs = quote(Surv(years, status > 0)), env = asNamespace("survival"))
  err <- tryCatch(tarnwick:::invalid_response(simpleError("boom"), resp, d), error = identity)
  expect_identical(conditionMessage(err), "The response is not valid in 'data': boom.")

  # scoring reads a plain event vector as codes 0 (censored) and 1..J, as
  # person_period() does: the same as the factor the advice names
  risk <- matrix(seq(0.1, 0.6, by = 0.1), ncol = 1)
  f <- factor(d$status, 0:2, c("censored", "cause1", "cause2"))
  by_codes <- pch_score(risk, time = d$years, event = d$status, times = 4, cause = 2)
  by_factor <- pch_score(risk, time = d$years, event = f, times = 4, cause = "cause2")
  expect_equal(by_codes[names(by_codes) != "cause"], by_factor[names(by_factor) != "cause"])
})
