# Design columns of a learner on rows given by their covariate codes and
# interval. The columns, their order and names depend on the set-up
# alone (never on which cells the rows hold), so fits on different folds,
# chunks or new data line up.
#
#   intervals()   one column per interval (the baseline; no intercept), or an
#                 intercept when the learner has no intervals() term
#   steps(x, m)   x >= c_k for each cut point c_k
#   factor f      f = level for every level but the first
#   a:b           products of the components' columns, every interval but
#                 the first standing for intervals() in an interaction
learner_design <- function(setup, learner, codes, interval) {
  tt <- setup$terms[[learner]]
  n <- length(interval)
  K <- length(setup$breaks) - 1L
  ilab <- interval_labels(setup$breaks)
  groups <- function(key, main) {
    if (key == "intervals()") {
      cols <- .mk_main_factor_cpp(as.integer(interval), K)$idxs
      if (main) return(list(idxs = cols, names = ilab))
      return(list(idxs = cols[-1L], names = ilab[-1L]))
    }
    v <- setup$vars[[key]]
    cd <- codes[[key]]
    if (v$type == "steps") {
      k <- seq_along(v$cuts)
      list(idxs = lapply(k, function(i) which(cd >= i)), names = v$labels)
    } else {
      cols <- .mk_main_factor_cpp(cd + 1L, v$nlev)$idxs
      list(idxs = cols[-1L], names = v$labels[-1L])
    }
  }
  has_base <- any(vapply(tt$terms, function(t) identical(t, "intervals()"), NA))
  idxs <- list()
  nms <- character()
  if (!has_base) {
    idxs <- list(seq_len(n))
    nms <- "(Intercept)"
  }
  for (t in tt$terms) {
    if (length(t) == 1L) {
      g <- groups(t, main = TRUE)
      idxs <- c(idxs, g$idxs)
      nms <- c(nms, g$names)
      next
    }
    gs <- lapply(t, groups, main = FALSE)
    sizes <- lengths(lapply(gs, `[[`, "idxs"))
    total <- prod(sizes)
    full <- vector("list", total)
    full[] <- list(integer())
    lab <- character(total)
    if (total) {
      res <- .inter_cols_batch_cpp(lapply(gs, `[[`, "idxs"), 0L)
      ends <- cumsum(res$col_nnz)
      comb <- as.vector((res$selection - 1L) %*% c(1, cumprod(sizes)[-length(sizes)])) + 1
      for (r in seq_len(res$ncol))
        full[[comb[r]]] <- res$i[seq.int(ends[r] - res$col_nnz[r] + 1L, length.out = res$col_nnz[r])]
      digits <- as.matrix(expand.grid(lapply(sizes, seq_len)))
      lab <- do.call(paste, c(lapply(seq_along(gs), function(g) gs[[g]]$names[digits[, g]]),
                              sep = ":"))
    }
    idxs <- c(idxs, full)
    nms <- c(nms, lab)
  }
  Matrix::sparseMatrix(i = unlist(idxs, use.names = FALSE), j = rep.int(seq_along(idxs), lengths(idxs)),
                       x = rep(1, sum(lengths(idxs))), dims = c(n, length(idxs)),
                       dimnames = list(NULL, nms))
}

interval_labels <- function(breaks) {
  b <- format(signif(breaks, 4L), trim = TRUE)
  sprintf("interval(%s,%s]", b[-length(b)], b[-1L])
}
