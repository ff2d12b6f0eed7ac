# Sparse 0/1 design columns: main effects, interactions, triplets, batches.

num_cols <- function(x, ncuts) .mk_main_numeric_cpp(x, ncuts)
fac_cols <- function(x, nlev) .mk_main_factor_cpp(x, nlev)
batch <- function(groups, unused = 0L) .inter_cols_batch_cpp(groups, unused)

# The value, or the error message, of an expression.
outcome <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))

as_err <- function(message) paste("error:", message)
not_int <- function(type) sprintf("Not compatible with requested type: [type=%s; target=integer].", type)

# Covariate values with ties, NA, NaN, +-Inf and signed zeros.
messy_numeric <- function(n, seed) {
  set.seed(seed)
  x <- ifelse(runif(n) < 0.5, round(rnorm(n), 1), sample(c(-2, 0, 1, 3), n, TRUE))
  x[sample(n, n %/% 20)] <- sample(c(NA, NaN, Inf, -Inf, -0), n %/% 20, TRUE)
  x
}

random_index_column <- function(n, p) which(runif(n) < p)

# A list member of a kind drawn at random: index columns in several storage
# types, empty ones, and (when `bad`) members that cannot be converted.
random_member <- function(n, bad = TRUE) {
  col <- random_index_column(n, runif(1, 0, 0.8))
  kinds <- c("int", "int", "int", "dbl", "empty", "lgl", if (bad) c("null", "chr", "list"))
  switch(sample(kinds, 1),
         int = col, dbl = col + 0.25, empty = integer(0), lgl = rep(TRUE, length(col) > 0),
         null = NULL, chr = as.character(col), list = list(col))
}

test_that("numeric main effects: worked examples", {
  cases <- list(
    list(1:10, 3L, c(3, 5, 8), list(3:10, 5:10, 8:10)),
    list(c(NA, 3, Inf, 1, 2), 1L, 2, list(c(2L, 5L))),
    list(c(1, 1, 1, 2), 1L, numeric(0), list()),
    list(c(1, 2, 2, 2, 2, 3), 3L, 2, list(2:6)),
    list(c(1, 2), 2L, 2, list(2L)),
    list(c(1, 2), 1L, numeric(0), list()),
    list(c(5, 1, 3), 2L, 3, list(c(1L, 3L))),
    list(c(4, 4, NA), 5L, numeric(0), list()),
    list(numeric(0), 5L, numeric(0), list()),
    list(c(NA, NaN, Inf, -Inf), -3L, numeric(0), list()),
    list(c(3, 1, 2), 0L, numeric(0), list()),
    list(c(3, 1, 2), -1L, numeric(0), list()),
    list(c(3, 1, 2), NA_integer_, numeric(0), list())
  )
  for (cs in cases) {
    out <- num_cols(cs[[1]], cs[[2]])
    expect_identical(out, list(cutpoints = cs[[3]], idxs = cs[[4]]))
    expect_identical(out, ref_mk_main_numeric(cs[[1]], cs[[2]]))
  }
  # candidates are taken with no tolerance for rounding: (11 / 20) * 100 and
  # (7 / 100) * 100 land one place above the exact quotient
  expect_identical(num_cols(1:100, 19L)$cutpoints, c(seq(5, 50, 5), 56, seq(60, 95, 5)))
  cp99 <- num_cols(1:100, 99L)$cutpoints
  expect_identical(cp99[1:6], c(2, 3, 4, 5, 6, 8))
  expect_false(7 %in% cp99)
  # ncuts + 1 must not overflow; a count far above the number of values
  # takes every value above the minimum
  expect_identical(num_cols(c(3, 1, 2), .Machine$integer.max),
                   list(cutpoints = c(2, 3), idxs = list(c(1L, 3L), 1L)))
})

test_that("numeric main effects equal the literal reading and are nested steps", {
  for (seed in 1:6) {
    x <- messy_numeric(sample(c(1, 5, 40, 400), 1), seed)
    for (ncuts in c(1L, 2L, 7L, 19L, 60L)) {
      out <- num_cols(x, ncuts)
      expect_identical(out, ref_mk_main_numeric(x, ncuts))
      cp <- out$cutpoints
      if (length(cp) == 0) next
      fin <- x[is.finite(x)]
      expect_true(all(diff(cp) > 0) && all(cp > min(fin)) && all(cp %in% fin))
      for (j in seq_along(cp)) {
        expect_identical(out$idxs[[j]], which(is.finite(x) & x >= cp[j]))
        if (j > 1) expect_true(all(out$idxs[[j]] %in% out$idxs[[j - 1]]) &&
                               length(out$idxs[[j]]) < length(out$idxs[[j - 1]]))
      }
      expect_true(length(out$idxs[[length(cp)]]) >= 1)
    }
  }
  # values crowded into a narrow range, signed zeros around the cut points,
  # subnormal and extreme magnitudes
  set.seed(7)
  special <- list(
    1 + runif(500) * 1e-12,
    sample(c(-0, 0, -1e-310, 5e-324, 1), 300, TRUE),
    c(-.Machine$double.xmax, .Machine$double.xmax, rnorm(200) * 10^sample(-300:300, 200, TRUE)),
    rep(c(-0, 0), 50)
  )
  for (x in special) for (ncuts in c(1L, 3L, 9L, 40L)) {
    out <- num_cols(x, ncuts)
    expect_identical(out, ref_mk_main_numeric(x, ncuts))
    for (j in seq_along(out$cutpoints))
      expect_identical(out$idxs[[j]], which(is.finite(x) & x >= out$cutpoints[j]))
  }
  # integer and logical covariates arrive as doubles, NA as NA
  xi <- c(4L, NA, 1L, 9L, 9L, 2L)
  expect_identical(num_cols(xi, 3L), ref_mk_main_numeric(as.double(xi), 3L))
  expect_identical(num_cols(c(TRUE, FALSE, NA, TRUE), 1L), list(cutpoints = 1, idxs = list(c(1L, 4L))))
})

test_that("factor main effects: one column per level, rows in order", {
  cases <- list(
    list(c(2L, 1L, NA, 2L, 5L, 0L), 3L, list(2L, c(1L, 4L), integer(0))),
    list(c(2, 1, NA, 2, 5, 0), 3L, list(2L, c(1L, 4L), integer(0))),
    list(c(1.9, -0.5, 2.2, NaN), 2L, list(1L, 3L)),
    list(integer(0), 3L, list(integer(0), integer(0), integer(0))),
    list(1:5, 0L, list()),
    list(factor(c("b", "a", "b"), levels = c("a", "z", "b")), 3L, list(2L, integer(0), c(1L, 3L)))
  )
  for (cs in cases) {
    out <- fac_cols(cs[[1]], cs[[2]])
    expect_identical(out, list(idxs = cs[[3]]))
    expect_identical(out, ref_mk_main_factor(cs[[1]], cs[[2]]))
  }
  # disjoint columns that cover exactly the rows with a valid code
  set.seed(3)
  x <- sample(c(-1L, 0L, NA, 1:12), 3000, TRUE)
  out <- fac_cols(x, 10L)$idxs
  expect_identical(out, ref_mk_main_factor(x, 10L)$idxs)
  expect_identical(sort(unlist(out)), which(x %in% 1:10))
  expect_identical(out, unname(split(seq_along(x), factor(x, levels = 1:10))))
  for (nlev in list(-1L, NA_integer_))
    expect_native_error(fac_cols(1:3, nlev), "cannot create std::vector larger than max_size()",
                       "std::length_error")
})

test_that("pairwise intersection: worked examples and the merge rule", {
  cases <- list(
    list(integer(0), 1:3, integer(0)),
    list(1:3, integer(0), integer(0)),
    list(integer(0), integer(0), integer(0)),
    list(c(1L, 4L, 9L), c(1L, 4L, 9L), c(1L, 4L, 9L)),
    list(c(1L, 3L), c(2L, 4L), integer(0)),
    list(c(2L, 5L, 7L, 11L), c(5L, 11L), c(5L, 11L)),
    list(c(1L, 1L, 2L), c(1L, 1L, 1L), c(1L, 1L)),
    list(c(5L, 1L), c(1L, 5L), 5L),
    list(c(a = 2L, b = 3L), 2:3, 2:3),
    list(c(1.9, 3), c(1, 2, 3), c(1L, 3L)),
    # NA orders before every row and matches itself
    list(c(NA, 2L, 4L), c(NA, 4L), c(NA, 4L)),
    list(c(NA, 2L), 1:2, 2L)
  )
  for (cs in cases) {
    expect_identical(.inter2_cpp(cs[[1]], cs[[2]]), cs[[3]])
    expect_identical(.inter2_cpp(cs[[1]], cs[[2]]), ref_inter2(cs[[1]], cs[[2]]))
  }
  set.seed(11)
  for (it in 1:30) {
    n <- sample(c(5, 50, 2000), 1)
    a <- random_index_column(n, runif(1)); b <- random_index_column(n, runif(1))
    expect_identical(.inter2_cpp(a, b), intersect(a, b))
    # unsorted input with repeats follows the steps as written
    u <- sample(n, 30, TRUE); v <- sort(sample(n, 30, TRUE))
    expect_identical(.inter2_cpp(u, v), ref_inter2(u, v))
  }
  expect_native_error(.inter2_cpp("1", 1L), not_int("character"), "Rcpp::not_compatible")
})

test_that("intersections by bitmap, galloping and merge all follow the merge rule", {
  set.seed(21)
  # (length of a, length of b, largest row): lengths close and rows dense
  # take the bitmap (of the shorter column's rows), lengths 16 or more apart
  # the galloping search, rows spread far apart the merge
  shapes <- list(c(400, 300, 1000), c(300, 400, 1000), c(60, 60, 100), c(20, 900, 5000),
                 c(900, 20, 5000), c(1, 40, 50), c(300, 300, 2e9))
  # the rows moved to the top and to the bottom of the integer range (just
  # above NA): offsets from the bitmap's first row use all 32 bits
  top <- .Machine$integer.max
  shifts <- function(s) c(0, top - s[3], -top, 0)
  # a repeated row or a step down sends any input back to the merge
  spoil <- function(v, how) {
    if (length(v) < 2) return(v)
    k <- sample(length(v) - 1, 1)
    switch(how, repeat_row = { v[k + 1] <- v[k]; v }, step_down = rev(v), last_low = { v[length(v)] <- v[1]; v },
           na_first = c(NA, v),
           # every row twice: a scan that trusted the order would keep more
           # values than the result has room for
           doubled = sort(c(v, v)))
  }
  for (s in shapes) for (it in 1:4) {
    shift <- shifts(s)[it]
    a <- sort(sample(s[3], s[1])) + shift; b <- sort(sample(s[3], s[2])) + shift
    storage.mode(a) <- storage.mode(b) <- "integer"
    expect_identical(.inter2_cpp(a, b), ref_inter2(a, b))
    expect_identical(.inter2_cpp(a, b), intersect(a, b))
    for (how in c("repeat_row", "step_down", "last_low", "na_first", "doubled")) {
      a2 <- spoil(a, how); b2 <- spoil(b, how)
      expect_identical(.inter2_cpp(a2, b), ref_inter2(a2, b))
      expect_identical(.inter2_cpp(a, b2), ref_inter2(a, b2))
    }
    # every row of the shorter column in the longer one: the result fills
    # its room before the longer column ends
    expect_identical(.inter2_cpp(sort(union(a, b)), b), b)
    expect_identical(.inter2_cpp(a, sort(union(a, b))), a)
    cols <- list(a, b, as.integer(sort(sample(s[3], s[1])) + shift), b)
    expect_identical(.interN_cpp(cols), ref_interN(cols))
    cols[[3]] <- spoil(cols[[3]], "repeat_row")
    expect_identical(.interN_cpp(cols), ref_interN(cols))
  }
})

test_that("N-way intersection folds from the left and stops when empty", {
  named <- c(x = 4L, y = 2L)
  cases <- list(
    list(list(), integer(0)),
    list(NULL, integer(0)),
    list(list(c(7L, 3L, 3L)), c(7L, 3L, 3L)),
    list(list(named), named),
    list(list(c(a = 1.5, b = 2)), c(a = 1L, b = 2L)),
    list(list(1:4, c(2L, 4L, 6L), c(4L, 8L)), 4L),
    list(list(1:2, 3:4, NULL), integer(0)),
    list(list(1:2, 2:3, NULL), as_err(not_int("NULL"))),
    list(list(NULL), as_err(not_int("NULL"))),
    list(list("a", 1L), as_err(not_int("character"))),
    list(list(1:3, list(2L)), as_err(not_int("list"))),
    list(list(c(1, 2), 2), 2L),
    list(c(5L, 5L), 5L)
  )
  for (cs in cases) {
    expect_identical(outcome(.interN_cpp(cs[[1]])), cs[[2]])
    expect_identical(outcome(.interN_cpp(cs[[1]])), outcome(ref_interN(cs[[1]])))
  }
  expect_native_error(.interN_cpp(list(1L, NULL)), not_int("NULL"), "Rcpp::not_compatible")
  set.seed(12)
  for (it in 1:40) {
    cols <- replicate(sample(2:5, 1), random_index_column(300, runif(1, 0.3, 1)), simplify = FALSE)
    expect_identical(.interN_cpp(cols), Reduce(intersect, cols))
    # messy members: conversion happens exactly when the fold reaches them
    messy <- replicate(sample(1:5, 1), random_member(300), simplify = FALSE)
    expect_identical(outcome(.interN_cpp(messy)), outcome(ref_interN(messy)))
  }
})

test_that("appending columns as triplets: numbering, keep flags, conversion", {
  cases <- list(
    list(list(c(2L, 5L), NULL, integer(0), 1L), 10L,
         list(i = c(2L, 5L, 1L), j = c(11L, 11L, 12L), keep = c(TRUE, FALSE, FALSE, TRUE), ncol = 2L)),
    list(list(), 0L, list(i = integer(0), j = integer(0), keep = logical(0), ncol = 0L)),
    list(NULL, 3L, list(i = integer(0), j = integer(0), keep = logical(0), ncol = 0L)),
    list(list(NULL, integer(0), NULL), 7L,
         list(i = integer(0), j = integer(0), keep = c(FALSE, FALSE, FALSE), ncol = 0L)),
    list(list(c(9L, 3L, 3L)), 0L, list(i = c(9L, 3L, 3L), j = c(1L, 1L, 1L), keep = TRUE, ncol = 1L)),
    list(list(c(2.7, 4), c(a = 1L)), 0L, list(i = c(2L, 4L, 1L), j = c(1L, 1L, 2L), keep = c(TRUE, TRUE), ncol = 2L)),
    list(list(1L, 2L), -5L, list(i = 1:2, j = c(-4L, -3L), keep = c(TRUE, TRUE), ncol = 2L)),
    # column numbers up to the largest R integer, and one past it
    list(list(1L, NULL, 2L), .Machine$integer.max - 2L,
         list(i = 1:2, j = .Machine$integer.max - 1:0, keep = c(TRUE, FALSE, TRUE), ncol = 2L)),
    list(list(1L, NULL, 2L), .Machine$integer.max - 1L,
         "error: offset + number of kept columns exceeds the largest R integer."),
    list(list(1L), .Machine$integer.max,
         "error: offset + number of kept columns exceeds the largest R integer."),
    list(list(NULL, integer(0)), .Machine$integer.max,
         list(i = integer(0), j = integer(0), keep = c(FALSE, FALSE), ncol = 0L)),
    list(list(1L, character(0)), 0L, as_err(not_int("character"))),
    list(list(1L, list()), 0L, as_err(not_int("list")))
  )
  for (cs in cases) {
    expect_identical(outcome(.add_cols_cpp(cs[[1]], cs[[2]])), cs[[3]])
    expect_identical(outcome(.add_cols_cpp(cs[[1]], cs[[2]])), outcome(ref_add_cols(cs[[1]], cs[[2]])))
  }
  expect_native_error(.add_cols_cpp(list(1L), .Machine$integer.max),
                     "offset + number of kept columns exceeds the largest R integer.", "Rcpp::exception")
  expect_native_error(.add_cols_cpp(list("x"), 0L), not_int("character"), "Rcpp::not_compatible")
  set.seed(13)
  for (it in 1:30) {
    cols <- replicate(sample(0:6, 1), random_member(200, bad = it %% 3 == 0), simplify = FALSE)
    off <- sample(c(0L, 3L, -2L, NA), 1)
    expect_identical(outcome(.add_cols_cpp(cols, off)), outcome(ref_add_cols(cols, off)))
  }
  # the triplets are the columns of a sparse matrix
  skip_if_not_installed("Matrix")
  cols <- list(c(1L, 4L), NULL, 2:3, integer(0), 5L)
  tr <- .add_cols_cpp(cols, 1L)
  M <- Matrix::sparseMatrix(i = tr$i, j = tr$j, x = 1, dims = c(5, 1 + tr$ncol))
  expect_identical(which(as.matrix(M[, -1]) == 1, arr.ind = TRUE)[, "row"], unlist(cols))
})

test_that("batch interactions: worked examples", {
  sel <- function(...) matrix(c(...), ncol = 2, byrow = TRUE)
  cases <- list(
    list(list(), list(i = integer(0), col_nnz = integer(0), selection = matrix(integer(0), 0, 0), ncol = 0L)),
    list(list(list(1:4, 5:6), list(c(2L, 4L, 6L), 1L)),
         list(i = c(2L, 4L, 6L, 1L), col_nnz = c(2L, 1L, 1L), selection = sel(1L, 1L, 2L, 1L, 1L, 2L), ncol = 3L)),
    list(list(list(c(3L, 1L), integer(0), 2L)),
         list(i = c(3L, 1L, 2L), col_nnz = 2:1, selection = matrix(c(1L, 3L)), ncol = 2L)),
    # an outer element that is not a list is read through as.list
    list(list(c(3L, 5L)), list(i = c(3L, 5L), col_nnz = c(1L, 1L), selection = matrix(1:2), ncol = 2L)),
    list(list(c(3L, 5L), list(3:5)), list(i = c(3L, 5L), col_nnz = c(1L, 1L), selection = sel(1L, 1L, 2L, 1L), ncol = 2L)),
    list(list(list(1:3), NULL),
         list(i = integer(0), col_nnz = integer(0), selection = matrix(integer(0), 0, 2), ncol = 0L)),
    # an empty group: no combination, yet group 1 is converted
    list(list(list(1L, "a"), list()), as_err(not_int("character"))),
    # disjoint first two groups: group 3 is never converted
    list(list(list(1:2, 3L), list(4:5), list("a", NULL)),
         list(i = integer(0), col_nnz = integer(0), selection = matrix(integer(0), 0, 3), ncol = 0L)),
    list(list(list(1:2), list(2:3), list(NULL)), as_err(not_int("NULL"))),
    # an empty member of group 1 stops its combinations before group 2
    list(list(list(integer(0), 1L), list(NULL)), as_err(not_int("NULL"))),
    list(list(list(integer(0)), list(NULL)),
         list(i = integer(0), col_nnz = integer(0), selection = matrix(integer(0), 0, 2), ncol = 0L)),
    # NA takes part as the smallest integer; doubles are truncated
    list(list(list(c(NA, 2L)), list(c(NA, 1.5, 2))),
         list(i = c(NA, 2L), col_nnz = 2L, selection = sel(1L, 1L), ncol = 1L))
  )
  for (cs in cases) {
    expect_identical(outcome(batch(cs[[1]])), cs[[2]])
    expect_identical(outcome(batch(cs[[1]])), outcome(ref_inter_cols_batch(cs[[1]])))
  }
  # the second argument has no effect
  g <- cases[[2]][[1]]
  for (u in list(5L, -1L, NA_integer_, 2.5)) expect_identical(batch(g, u), batch(g))
  expect_native_error(batch(g, 1:2), "Expecting a single value: [extent=2].", "Rcpp::not_compatible")
  expect_native_error(batch(list(list(1L), list(1L, "b"))), not_int("character"), "Rcpp::not_compatible")
  # an R error from as.list ends the call as R raised it
  err <- tryCatch(batch(list(as.name("no_such_object_here"))), error = identity)
  expect_s3_class(err, "simpleError")
  expect_match(conditionMessage(err), "no_such_object_here")
})

test_that("batch interactions equal the literal reading, conversion order included", {
  set.seed(14)
  for (it in 1:40) {
    K <- sample(1:3, 1)
    groups <- replicate(K, replicate(sample(0:4, 1), random_member(60, bad = it %% 4 == 0),
                                     simplify = FALSE), simplify = FALSE)
    if (it %% 5 == 0) groups[[1]] <- sample(60, 3)
    # unsorted members and repeats go through the merge steps as written
    if (it %% 7 == 0) groups[[K]] <- list(sample(60, 20, TRUE), c(5L, 5L, 1L))
    expect_identical(outcome(batch(groups)), outcome(ref_inter_cols_batch(groups)))
  }
})

test_that("batch interactions by row equal the merge fold, whichever path", {
  set.seed(22)
  # nested steps (rows in several members), factor levels (rows in one
  # member at most) and random columns, as strictly increasing integers
  random_group <- function(n) {
    d <- sample(1:5, 1)
    switch(sample(c("steps", "levels", "random"), 1),
           steps = lapply(sort(sample(n, d)), function(c) c:n),
           levels = unname(split(seq_len(n), factor(sample(d, n, TRUE), levels = 1:d))),
           random = replicate(d, random_index_column(n, runif(1)), simplify = FALSE))
  }
  # a member of group g changed so that the merge decides: coerced, with a
  # repeated row, out of order, or rows spread far apart
  spoil <- function(groups, g, how) {
    k <- sample(length(groups[[g]]), 1)
    v <- groups[[g]][[k]]
    groups[[g]][[k]] <- switch(how, coerce = as.double(v), repeat_row = sort(c(v, v[1])),
                               step_down = rev(v), far = c(v, 2e9L), na = c(NA, v))
    groups
  }
  for (it in 1:40) {
    K <- sample(2:4, 1)
    n <- sample(c(25, 200), 1)
    groups <- replicate(K, random_group(n), simplify = FALSE)
    if (it %% 8 == 0) groups[[sample(K, 1)]] <- list(integer(0), integer(0))
    out <- batch(groups)
    # one double member takes the merge fold through the whole input
    expect_identical(batch(spoil(groups, 1, "coerce")), out)
    if (K <= 3 && n <= 25) expect_identical(out, ref_inter_cols_batch(groups))
    # the largest group is read as it is; the others are inverted by row
    entries <- vapply(groups, function(g) sum(lengths(g)), 0)
    for (g in unique(c(which.max(entries), sample(K, 1)))) {
      for (how in c("repeat_row", "step_down", "far", "na")) {
        spoilt <- spoil(groups, g, how)
        expect_identical(batch(spoilt), batch(spoil(spoilt, 1, "coerce")))
        if (K == 2 && n <= 25) expect_identical(batch(spoilt), ref_inter_cols_batch(spoilt))
      }
    }
  }
})

test_that("a batch block is the elementwise product of the chosen members", {
  skip_if_not_installed("Matrix")
  set.seed(15)
  n <- 500
  x1 <- round(rnorm(n), 1); x1[sample(n, 20)] <- NA
  f <- sample(c(1:6, NA), n, TRUE)
  x2 <- runif(n)
  groups <- list(num_cols(x1, 5L)$idxs, fac_cols(f, 6L)$idxs, num_cols(x2, 3L)$idxs)
  as_sparse <- function(cols) Matrix::sparseMatrix(i = unlist(cols), j = rep(seq_along(cols), lengths(cols)),
                                                   x = 1, dims = c(n, length(cols)))
  mats <- lapply(groups, as_sparse)
  for (K in 2:3) {
    out <- batch(groups[seq_len(K)])
    expect_identical(out, ref_inter_cols_batch(groups[seq_len(K)]))
    block <- Matrix::sparseMatrix(i = out$i, p = c(0L, cumsum(out$col_nnz)), x = 1, dims = c(n, out$ncol))
    # every combination, group 1 fastest, with the empty products dropped
    combos <- as.matrix(expand.grid(lapply(groups[seq_len(K)], seq_along)))
    prods <- Reduce(`*`, lapply(seq_len(K), function(g) mats[[g]][, combos[, g], drop = FALSE]))
    nonempty <- Matrix::colSums(prods) > 0
    expect_identical(out$selection, unname(combos[nonempty, , drop = FALSE]))
    expect_true(all(block == prods[, nonempty]))
    # kept columns are index columns and subsets of each chosen member
    ptr <- c(0L, cumsum(out$col_nnz))
    for (r in seq_len(out$ncol)) {
      col <- out$i[(ptr[r] + 1):ptr[r + 1]]
      expect_false(is.unsorted(col, strictly = TRUE))
      for (g in seq_len(K)) expect_true(all(col %in% groups[[g]][[out$selection[r, g]]]))
    }
  }
})

test_that("batch interactions over many small groups keep to the merge's result", {
  # 2 * 10^4 groups of one one-row member: indexing the whole span once per
  # group would need gigabytes; the result is one empty combination
  groups <- lapply(seq_len(2e4), function(r) list(r))
  expect_identical(.inter_cols_batch_cpp(groups, 0L), ref_inter_cols_batch(groups))
  groups <- lapply(seq_len(2e4), function(r) list(1:2))
  expect_identical(.inter_cols_batch_cpp(groups, 0L), ref_inter_cols_batch(groups))
})

test_that("batch interactions: combination count overflow and large row bounds", {
  # (2^21 + 1)^3 combinations exceed 2^63 - 1; stopped before any member is
  # converted (the NULL member would fail otherwise)
  big <- c(list(NULL), rep(list(1L), 2^21))
  expect_native_error(batch(list(big, big, big)), "too many interaction combinations.", "Rcpp::exception")
  # with an empty group there is no combination at all, whatever the others
  ok <- batch(list(list(1L), big, big, big, list()))
  expect_identical(ok$ncol, 0L)
  expect_identical(dim(ok$selection), c(0L, 5L))
  # group 1's rows times the other choices bound the result at 10^12 rows,
  # far beyond memory; the actual result is small and must come out
  g1 <- rep(list(seq_len(1e6)), 100)
  g2 <- as.list(1:100)
  out <- batch(list(g1, g2, g2))
  expect_identical(out$i, rep(1:100, each = 100))
  expect_identical(out$col_nnz, rep(1L, 1e4))
  expect_identical(out$selection, cbind(rep(1:100, 100), rep(1:100, each = 100), rep(1:100, each = 100)))
  expect_identical(out$ncol, 1e4L)
})
