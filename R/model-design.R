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
learner_design <- function(setup, learner, codes, interval) {
  parsed <- setup$parsed[[learner]]
  n <- length(interval)
  K <- length(setup$breaks) - 1L
  groups <- function(i, main) {
    if (i %in% parsed$base) {
      cols <- design_factor(factor(interval, levels = seq_len(K)), name = "interval")$idxs
      lab <- interval_labels(setup$breaks)
      if (main) return(list(idxs = cols, names = lab))
      return(list(idxs = cols[-1L], names = lab[-1L]))
    }
    v <- setup$vars[[parsed$keys[i]]]
    cd <- codes[[v$key]]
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
  nms <- character()
  assign <- integer()
  if (!main_base) {
    idxs <- list(seq_len(n))
    nms <- "(Intercept)"
    assign <- 0L
  }
  for (t in seq_along(parsed$term_vars)) {
    tv <- parsed$term_vars[[t]]
    g <- if (length(tv) == 1L) groups(tv, main = TRUE) else interaction_group(lapply(tv, groups, main = FALSE), n)
    idxs <- c(idxs, g$idxs)
    nms <- c(nms, g$names)
    assign <- c(assign, rep.int(t, length(g$idxs)))
  }
  X <- Matrix::sparseMatrix(i = unlist(idxs, use.names = FALSE),
                            j = rep.int(seq_along(idxs), lengths(idxs)),
                            x = rep(1, sum(lengths(idxs))), dims = c(n, length(idxs)),
                            dimnames = list(NULL, nms))
  attr(X, "assign") <- assign
  X
}

# Every product of one column of each group, in the order of
# expand.grid() over the groups (the first varying fastest); products that
# are zero on every row are empty columns, so the positions never depend on
# the data.
interaction_group <- function(gs, n) {
  sizes <- lengths(lapply(gs, `[[`, "idxs"))
  total <- prod(sizes)
  full <- vector("list", total)
  full[] <- list(integer())
  if (!total) return(list(idxs = full, names = character()))
  parts <- lapply(gs, function(g) new_columns(g$idxs, g$names, n, type = "factor"))
  res <- do.call(design_interactions, parts)
  pos <- as.vector((res$selection - 1L) %*% c(1, cumprod(sizes)[-length(sizes)])) + 1
  full[pos] <- res$idxs
  digits <- as.matrix(expand.grid(lapply(sizes, seq_len)))
  lab <- do.call(paste, c(lapply(seq_along(gs), function(g) gs[[g]]$names[digits[, g]]), sep = ":"))
  list(idxs = full, names = lab)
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
