# Design columns of a learner on rows given by their covariate codes and
# interval. The columns, their order and labels depend on the set-up alone
# (never on which cells the rows hold), so fits on different folds, chunks
# or new data line up; they are identified by position, and the term each
# belongs to is the matrix's "assign" attribute (0 for an intercept), as in
# model.matrix(). Labels are for display.
#
#   intervals()   one column per interval (the baseline; no intercept), or an
#                 intercept when the learner has no intervals() term
#   steps(x, m)   x >= c_k for each cut point c_k (and x = NA with
#                 na = "level")
#   factor f      f = level for every level but the first
#   a:b           products of the components' columns, every interval but
#                 the first standing for intervals() in an interaction
learner_design <- function(setup, learner, codes, interval, values = list()) {
  parsed <- setup$parsed[[learner]]
  n <- length(interval)
  K <- length(setup$breaks) - 1L
  frame <- NULL
  groups <- function(i, main) {
    if (i %in% parsed$base) {
      cols <- design_factor(factor(interval, levels = seq_len(K)), name = "interval")$idxs
      lab <- interval_labels(setup$breaks)
      if (main) return(list(idxs = cols, names = lab))
      return(list(idxs = cols[-1L], names = lab[-1L]))
    }
    v <- setup$vars[[parsed$keys[i]]]
    cd <- codes[[v$key]]
    if (v$type == "numeric") {
      if (is.null(frame)) frame <<- term_frame(setup, parsed, codes, interval, values)
      return(numeric_columns(v, frame, n))
    }
    if (v$type == "steps") {
      m <- length(v$cuts)
      idxs <- lapply(seq_len(m), function(k) which(cd >= k & cd <= m))
      if (v$na == "level") idxs <- c(idxs, list(which(cd == m + 1L)))
      return(list(idxs = idxs, names = v$labels))
    }
    cols <- design_factor(factor(cd, levels = seq_len(v$nlev) - 1L), name = v$label)$idxs
    list(idxs = cols[-1L], names = v$labels[-1L])
  }
  main_base <- any(vapply(parsed$term_vars, function(t) length(t) == 1L && t %in% parsed$base, NA))
  idxs <- list()
  vals <- list()
  nms <- character()
  assign <- integer()
  if (!main_base) {
    idxs <- list(seq_len(n))
    vals <- list(NULL)
    nms <- "(Intercept)"
    assign <- 0L
  }
  for (t in seq_along(parsed$term_vars)) {
    tv <- parsed$term_vars[[t]]
    # penalised smooths are mgcv's to build (engine "gam")
    if (any(tv %in% parsed$smooth)) next
    g <- if (length(tv) == 1L) groups(tv, main = TRUE)
         else interaction_group(lapply(tv, groups, main = FALSE), n)
    vals <- c(vals, if (is.null(g$vals)) vector("list", length(g$idxs)) else g$vals)
    idxs <- c(idxs, g$idxs)
    nms <- c(nms, g$names)
    assign <- c(assign, rep.int(t, length(g$idxs)))
  }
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

# The values the numeric terms of a learner see on the design's rows: each
# binned covariate at its value (a table row's exposure-weighted mean, a
# person's own value), any other covariate at its level, and the interval's
# time at the interval's midpoint.
term_frame <- function(setup, parsed, codes, interval, values) {
  b <- setup$breaks
  out <- list()
  for (cov in names(parsed$covariates)) {
    v <- setup$vars[[parsed$covariates[[cov]]]]
    out[[cov]] <- if (v$type == "binned") values[[v$key]]
                  else level_values(v, codes[[v$key]])
  }
  out[[time_name]] <- ((b[-1L] + b[-length(b)]) / 2)[interval]
  out
}

# The values of a covariate kept by its levels, of the type the data gave
# (a logical stays logical inside a term such as as.numeric(flag)).
level_values <- function(v, code) {
  x <- v$levels[code + 1L]
  switch(if (is.null(v$was)) "factor" else v$was,
         logical = as.logical(x), character = x, factor(x, levels = v$levels))
}

# The columns of a numeric term, as sparse columns: rows where it is not 0
# and its values there.
numeric_columns <- function(v, frame, n, call = tw_caller()) {
  # warnings (such as log() of a negative number) are held back: a value
  # that is not finite is reported below, in the term's words
  held <- list()
  x <- tryCatch(withCallingHandlers(eval(v$expr, frame, v$env), warning = function(w) {
    held[[length(held) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }), error = function(e)
    tw_abort(sprintf("Term %s cannot be evaluated: %s", v$label, conditionMessage(e)),
             class = "data", call = call))
  x <- as.matrix(x)
  if (nrow(x) != n || ncol(x) != length(v$labels))
    tw_abort(sprintf("Term %s gives %d x %d values on %d rows, not the %d column(s) it had in the set-up.",
                     v$label, nrow(x), ncol(x), n, length(v$labels)), class = "data", call = call)
  if (any(!is.finite(x))) {
    r <- which(rowSums(!is.finite(x)) > 0)[1L]
    at <- vapply(setdiff(names(frame), time_name), function(c) format(frame[[c]][r]), "")
    tw_abort(sprintf("Term %s is not finite at %s; restrict the data or change the term.",
                     v$label, paste(names(at), at, sep = " = ", collapse = ", ")),
             class = "data", call = call)
  }
  for (w in held) warning(w)
  idxs <- lapply(seq_len(ncol(x)), function(j) which(x[, j] != 0))
  list(idxs = idxs, vals = lapply(seq_len(ncol(x)), function(j) x[idxs[[j]], j]),
       names = v$labels)
}

# Every product of one column of each group, in the order of
# expand.grid() over the groups (the first varying fastest); products that
# are zero on every row are empty columns, so the positions never depend on
# the data. Groups of numeric columns carry their values (`vals`).
interaction_group <- function(gs, n) {
  sizes <- lengths(lapply(gs, `[[`, "idxs"))
  total <- prod(sizes)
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

interval_labels <- function(breaks) {
  b <- distinct_format(breaks)
  sprintf("interval(%s,%s]", b[-length(b)], b[-1L])
}

# Columns of a learner's design that belong to its baseline, the
# intervals() main effect.
baseline_columns <- function(setup, learner, X) {
  parsed <- setup$parsed[[learner]]
  base_terms <- which(vapply(parsed$term_vars, function(t) length(t) == 1L && t %in% parsed$base, NA))
  attr(X, "assign") %in% base_terms
}
