# Design columns of a learner on rows given by their covariate codes and
# interval, by R's rules for model matrices: the columns, their order and
# labels depend on the set-up alone (never on which cells the rows hold), so
# fits on different folds, chunks or new data line up; they are identified
# by position, and the term each belongs to is the matrix's "assign"
# attribute (0 for an intercept), as in model.matrix(). Labels are for
# display.
#
# Each term is the product of its variables' columns (the first varying
# fastest), each variable coded as the "factors" attribute of terms() says:
# by contrasts with its first level, or by all its levels where the term
# without it is not in the model (sex:age without sex gives a slope of age
# for every sex). The columns of each kind are its term_columns() method's.
# intervals() as a main effect takes the place of the intercept, coded by
# all intervals (the same column space as an intercept and contrasts).
learner_design <- function(setup, learner, codes, interval, values = list(),
                           call = tw_user_call()) {
  parsed <- setup$parsed[[learner]]
  n <- length(interval)
  base <- intervals_term(setup$breaks)
  frame <- NULL
  groups <- function(i, full) {
    if (i %in% parsed$base) return(term_columns(base, interval, NULL, n, full, call))
    v <- setup$vars[[parsed$keys[i]]]
    if (is.null(frame)) frame <<- term_frame(setup, parsed, codes, interval, values)
    term_columns(v, codes[[v$key]], frame, n, full, call)
  }
  idxs <- list()
  vals <- list()
  nms <- character()
  assign <- integer()
  if (parsed$intercept_column) {
    idxs <- list(seq_len(n))
    vals <- list(NULL)
    nms <- "(Intercept)"
    assign <- 0L
  }
  for (t in seq_along(parsed$term_vars)) {
    tv <- parsed$term_vars[[t]]
    # penalised smooths are mgcv's to build (engine "gam")
    if (any(tv %in% parsed$smooth)) next
    full <- parsed$full[[t]]
    g <- if (length(tv) == 1L) groups(tv, full)
         else interaction_group(Map(groups, tv, full), n, parsed$term_labels[t], call)
    vals <- c(vals, if (is.null(g$vals)) vector("list", length(g$idxs)) else g$vals)
    idxs <- c(idxs, g$idxs)
    nms <- c(nms, g$names)
    assign <- c(assign, rep.int(t, length(g$idxs)))
  }
  if (length(idxs) > max_columns)
    tw_abort(sprintf("Learner '%s' would have %d design columns, more than the %d a learner may have; use fewer cut points or levels.",
                     learner, length(idxs), max_columns), class = "model", call = call)
  ones <- vapply(vals, is.null, NA)
  x <- vals
  x[ones] <- lapply(lengths(idxs)[ones], rep, x = 1)
  X <- Matrix::sparseMatrix(i = unlist(idxs, use.names = FALSE),
                            j = rep.int(seq_along(idxs), lengths(idxs)),
                            x = unlist(x, use.names = FALSE), dims = c(n, length(idxs)),
                            dimnames = list(NULL, nms))
  attr(X, "assign") <- assign
  # columns of 0/1 indicators (intervals, levels, steps and their
  # products), where a column without events has a rate of 0
  attr(X, "indicator") <- ones
  if (length(parsed$smooth)) {
    if (is.null(frame)) frame <- term_frame(setup, parsed, codes, interval, values)
    attr(X, "smooths") <- list(exprs = parsed$exprs[parsed$smooth],
                               env = environment(setup$learners[[learner]]), frame = frame)
  }
  X
}

# How each variable of each term is coded, from the "factors" attribute of
# the learner's terms (1: contrasts, 2: all levels) and, as model.matrix()
# does without an intercept, all levels for the first variable coded by
# levels in the first term that has one. `coded`: which variables are coded
# by levels. Returns the learner's `full` (one logical per variable of each
# term) and whether its design has an intercept column.
learner_coding <- function(parsed, coded) {
  facs <- attr(parsed$terms, "factors")
  full <- lapply(seq_along(parsed$term_vars), function(t) facs[parsed$term_vars[[t]], t] == 2L)
  main_base <- which(vapply(parsed$term_vars, function(tv) length(tv) == 1L && tv %in% parsed$base, NA))
  if (parsed$intercept && length(main_base)) {
    full[[main_base[1L]]] <- TRUE
  } else if (!parsed$intercept) {
    for (t in seq_along(full)) {
      hit <- which(coded[parsed$term_vars[[t]]])
      if (length(hit)) {
        full[[t]][hit[1L]] <- TRUE
        break
      }
    }
  }
  list(full = full, intercept_column = parsed$intercept && !length(main_base))
}

# The values the numeric terms of a learner see on the design's rows: each
# covariate as its record keeps it (a binned covariate at its value, a table
# row's exposure-weighted mean or a person's own value; any other at its
# level), and the interval's time at the interval's midpoint.
term_frame <- function(setup, parsed, codes, interval, values) {
  out <- list()
  for (cov in names(parsed$covariates)) {
    v <- setup$vars[[parsed$covariates[[cov]]]]
    out[[cov]] <- term_value(v, codes[[v$key]], values[[v$key]])
  }
  out[[time_name]] <- term_value(intervals_term(setup$breaks), interval, NULL)
  out
}

# Every product of one column of each group, in the order of
# expand.grid() over the groups (the first varying fastest); products that
# are zero on every row are empty columns, so the positions never depend on
# the data. Groups of numeric columns carry their values (`vals`).
interaction_group <- function(gs, n, label = "", call = tw_user_call()) {
  sizes <- lengths(lapply(gs, `[[`, "idxs"))
  total <- prod(as.double(sizes))
  # sized before anything is allocated: the products' table and columns
  if (total > max_columns)
    tw_abort(sprintf("The interaction %s would have %.3g design columns, more than the %d a learner may have; use fewer cut points or levels.",
                     label, total, max_columns), class = "model", call = call)
  full <- vector("list", total)
  full[] <- list(integer())
  digits <- as.matrix(expand.grid(lapply(sizes, seq_len)))
  lab <- do.call(paste, c(lapply(seq_along(gs), function(g) gs[[g]]$names[digits[, g]]), sep = ":"))
  if (!total) return(list(idxs = full, names = character()))
  if (any(!vapply(gs, function(g) is.null(g$vals), NA)))
    return(numeric_products(gs, digits, lab, n))
  parts <- lapply(gs, function(g) new_columns(g$idxs, g$names, n, type = "factor"))
  res <- do.call(design_interactions, parts)
  pos <- as.vector((res$selection - 1L) %*% c(1, cumprod(sizes)[-length(sizes)])) + 1
  full[pos] <- res$idxs
  list(idxs = full, names = lab)
}

# Products of columns some of which carry values: each product on the rows
# all its factors share.
numeric_products <- function(gs, digits, lab, n) {
  idxs <- vector("list", nrow(digits))
  vals <- vector("list", nrow(digits))
  for (r in seq_len(nrow(digits))) {
    i <- seq_len(n)
    x <- rep(1, n)
    for (g in seq_along(gs)) {
      k <- digits[r, g]
      gi <- gs[[g]]$idxs[[k]]
      gx <- if (is.null(gs[[g]]$vals)) rep(1, length(gi)) else gs[[g]]$vals[[k]]
      at <- match(i, gi)
      keep <- !is.na(at)
      i <- i[keep]
      x <- x[keep] * gx[at[keep]]
    }
    idxs[[r]] <- i
    vals[[r]] <- x
  }
  list(idxs = idxs, vals = vals, names = lab)
}

# The most design columns a learner may have: its covariance alone then
# takes 2 GB.
max_columns <- 2^14

# Columns of a learner's design that belong to its baseline, the
# intervals() main effect.
baseline_columns <- function(setup, learner, X) {
  parsed <- setup$parsed[[learner]]
  base_terms <- which(vapply(parsed$term_vars, function(t) length(t) == 1L && t %in% parsed$base, NA))
  attr(X, "assign") %in% base_terms
}
