# The routines read their arguments and never write to them. Arguments of the
# routine's own storage type reach it without a copy (integer index columns,
# double hazards, list elements, data-frame columns), so a write would show in
# the caller's objects. Each call below is made on objects whose deep copy was
# taken before, and compared with it after; calls that end in an error are
# compared too, since a routine could change an argument before it fails.

immutable_calls <- function() {
  set.seed(11)
  n <- 300
  id <- rep(1:60, each = 5)
  dt <- runif(n, 0, 2)
  haz <- matrix(rexp(n * 3, 4), n, 3)
  haz[c(7, 50, 400)] <- c(NA, Inf, NaN)
  fold <- rep_len(1:5, n)
  delta <- rbinom(n, 1, 0.2)
  tij <- runif(n, 0, 3)
  x <- c(rnorm(n - 4), NA, Inf, -Inf, NaN)
  f <- sample(c(1:6, NA, 0L, 9L), n, replace = TRUE)
  cols <- lapply(1:6, function(k) sort(sample(n, 40)))
  hdf <- data.frame(a = rexp(n), b = as.integer(rpois(n, 1)), c = rexp(n))
  hdf$c[3] <- -1
  gid <- sort(sample(1:40, n, replace = TRUE))
  list(
    pch_survival = list(list(id, dt, haz, FALSE), list(id, dt, haz, TRUE),
                        list(factor(id), dt, haz, FALSE), list(id, dt, haz[-1, ], FALSE)),
    pch_absolute_risk = list(list(id, dt, haz, 2L, TRUE, FALSE), list(id, dt, haz, 0L, FALSE, TRUE),
                             list(id, dt, haz, 7L, TRUE, FALSE)),
    pch_absolute_risk_euler = list(list(id, dt, haz, 3L, TRUE, TRUE), list(id, -dt, haz, 1L, TRUE, TRUE)),
    expand_terminal_grouped_cpp = list(
      list(gid, sample(1:4, n, TRUE), tij, as.double(delta), runif(n, 0, 3), c(1, 2, 0.5, 4)),
      list(rev(gid), sample(1:4, n, TRUE), tij, as.double(delta), runif(n), c(1, 2, 0.5, 4))),
    mk_main_numeric_cpp = list(list(x, 9L), list(rev(x), 1000L)),
    mk_main_factor_cpp = list(list(f, 6L), list(factor(f), 3L), list(f, -1L)),
    inter2_cpp = list(list(cols[[1]], cols[[2]]), list(rev(cols[[3]]), cols[[3]]),
                      list(c(cols[[1]], cols[[1]]), sort(c(cols[[1]], cols[[2]])))),
    interN_cpp = list(list(cols), list(cols[1]), list(c(cols[1:2], list(NULL)))),
    add_cols_cpp = list(list(c(cols, list(NULL, integer(0), as.double(cols[[1]]))), 5L),
                        list(c(cols, list("a")), 0L)),
    inter_cols_batch_cpp = list(list(list(cols[1:3], cols[4:6]), 0L),
                                list(list(cols[1:3], cols[4:6], cols[c(2, 5)]), 1L),
                                list(list(cols[1:2], 1:5), 0L),
                                list(list(cols[1:2], list(cols[[3]], "a")), 0L)),
    poisson_deviance_by_folder_cols = list(
      list(list(rnorm(n), rnorm(n), as.integer(rpois(n, 1))), tij, delta, fold, 5L, 1e-8),
      list(as.data.frame(matrix(rnorm(2 * n), n)), tij, delta, fold, 5L, 0),
      list(list(rnorm(n), rnorm(n - 1)), tij, delta, fold, 5L, 1e-8)),
    poisson_deviance_by_folder_hazard_cols = list(
      list(hdf, c("a", "b", "c", "a"), tij, delta, fold, 5L, 1e-8),
      list(hdf, c("a", "zz"), tij, delta, fold, 5L, 1e-8),
      list(hdf, character(0), tij, delta, fold, 5L, 1e-8))
  )
}

test_that("no routine modifies its arguments", {
  ns <- asNamespace("tarnwick")
  calls <- immutable_calls()
  present <- names(calls)[vapply(paste0(".", names(calls)), exists, logical(1), envir = ns,
                                 inherits = FALSE)]
  for (r in present) {
    f <- get(paste0(".", r), envir = ns)
    for (k in seq_along(calls[[r]])) {
      args <- calls[[r]][[k]]
      before <- unserialize(serialize(args, NULL))
      try(do.call(f, args), silent = TRUE)
      for (a in seq_along(args))
        expect(identical(args[[a]], before[[a]]),
               sprintf("%s, call %d: argument %d changed by the call", r, k, a))
    }
  }
  missing <- setdiff(names(calls), present)
  if (length(missing)) skip(paste("not in this build:", paste(missing, collapse = ", ")))
})
