# Engine "glm": maximum likelihood of the Poisson model of the table, with
# the boundary set first (a 0/1 column with exposure but no events has the
# coefficient -Inf), the iterations of stats::glm.fit() solved through the
# Cholesky factor of X'WX from the design's pair sums, and the covariance
# at the estimate.

#' @exportS3Method
engine_defaults.tw_engine_glm <- function(e) list(epsilon = 1e-10, maxit = 50L)

#' @exportS3Method
engine_check.tw_engine_glm <- function(e, opts, call) {
  check_number(opts$epsilon, min = 0, len = 1L, arg = "'epsilon'", call = call)
  opts$maxit <- check_count(opts$maxit, min = 1L, arg = "'maxit'", call = call)
  opts
}

# The pair sums of the design serve every fit on it (folds and causes).
# Rows of the table with the same design row (all the cells of a learner
# that does not use a variable, such as every cell of ~ intervals()) are
# one row to the Poisson likelihood once their events and exposure are
# added: the fits are made on the distinct rows (`fit_rows`, with `group`
# mapping the table's rows to them).
#' @exportS3Method
engine_prepare.tw_engine_glm <- function(e, X, base) {
  g <- design_groups(X)
  Xf <- if (is.null(g)) X else X[g$first, , drop = FALSE]
  list(X = X, base = base, group = g$group, fit_rows = Xf, pairs = design_pairs(Xf))
}

# `like`: a fit of the same columns to start from.
#' @exportS3Method
engine_fit.tw_engine_glm <- function(e, prep, D, E, like = NULL)
  engine_fit_folds(e, prep, as.matrix(D), as.matrix(E), like)[[1L]]

# The folds are fitted side by side: every iteration of their IRLS takes
# the products with the design for all of them at once (see poisson_irls()).
#' @exportS3Method
engine_fit_folds.tw_engine_glm <- function(e, prep, D, E, like = NULL) {
  start <- if (!is.null(like) && identical(names(like$coefficients), colnames(prep$X)))
    like$coefficients
  if (!is.null(prep$group)) {
    D <- group_sums(D, prep$group)
    E <- group_sums(E, prep$group)
  }
  fit_glm(prep$fit_rows, D, E, e$options, start = start, pairs = prep$pairs)
}

#' @exportS3Method
model_fold_rows.tw_model_glm <- function(m) TRUE

# The model of one fold from the coefficients kept in the fit's model `m`,
# with the covariance at them when the fold's design X and the events D and
# exposure E of the other folds are given.
#' @exportS3Method
model_fold.tw_model_glm <- function(m, fold, X = NULL, D = NULL, E = NULL) {
  b <- m$folds[, fold]
  zero <- !is.na(b) & b == -Inf
  V <- NULL
  if (!is.null(X)) {
    V <- matrix(NA_real_, length(b), length(b), dimnames = list(names(b), names(b)))
    idn <- which(is.finite(b))
    if (length(idn)) {
      # rows with exposure, less those of a column at the boundary, at the
      # rates of the coefficients
      w <- (E > 0) * E * as.vector(linear_rates(list(zero_rate = zero), X, matrix(b), X))
      V[idn, idn] <- chol2inv(chol(pair_sums(design_pairs(X), w, idn)))
    }
  }
  new_model("glm", list(coefficients = b, vcov = V, converged = attr(m$folds, "converged")[[fold]],
                        iter = NA_integer_, deviance = NA_real_, df = sum(is.finite(b)),
                        boundary = zero, zero_rate = zero, weak = weak_columns(b, V),
                        assign = m$assign, learner = m$learner))
}

# Maximum likelihood of the Poisson model with log link and offset log(E),
# after the boundary: a column with exposure but no events has the
# maximum-likelihood coefficient -Inf (the rate there is 0), and the rows it
# covers then add nothing to the likelihood of the others, so it is set and
# those rows are dropped before the fit. Rows without exposure are left out.
# The estimates are those of stats::glm.fit() on the remaining rows (same
# iterations, convergence rule and aliased columns), found by
# poisson_irls(); `start` are coefficients to start from (columns at the
# boundary or without rows are ignored), `pairs` the design's
# design_pairs(). D and E are vectors (one fit: its model) or matrices
# with a column per fit of the same design (the list of their models).
fit_glm <- function(X, D, E, opts, start = NULL, pairs = NULL) {
  if (!is.matrix(D)) return(fit_glm(X, as.matrix(D), as.matrix(E), opts, start, pairs)[[1L]])
  assign <- attr(X, "assign")
  bd <- boundary_columns(X, D, E)
  X <- bd$X
  p <- ncol(X)
  use <- E > 0 & !bd$dead
  # a column without rows left is aliased, as glm.fit() has it
  left <- as.matrix(Matrix::crossprod(bd$nz, use + 0))
  act <- lapply(seq_len(ncol(D)), function(k) which(!bd$columns[, k] & left[, k] > 0))
  run <- which(colSums(!bd$columns) > 0 & colSums(use) > 0)
  fits <- vector("list", ncol(D))
  if (length(run)) {
    if (is.null(pairs)) pairs <- design_pairs(X)
    fits[run] <- poisson_irls(X, pairs, D[, run, drop = FALSE], log(E[, run, drop = FALSE]),
                              use[, run, drop = FALSE], act[run], start, opts)
  }
  lapply(seq_len(ncol(D)), function(k) {
    f <- fits[[k]]
    bnd <- bd$columns[, k]
    beta <- rep(NA_real_, p)
    beta[bnd] <- -Inf
    V <- matrix(NA_real_, p, p)
    if (!is.null(f)) {
      beta[act[[k]]] <- f$coefficients
      idn <- act[[k]][f$identified]
      if (length(idn)) V[idn, idn] <- f$cov
    }
    names(beta) <- colnames(X)
    dimnames(V) <- list(colnames(X), colnames(X))
    # estimates without information (quasi-separation: a combination of
    # columns with almost no events) are finite but weakly identified
    new_model("glm", list(coefficients = beta, vcov = V,
                          converged = if (is.null(f)) TRUE else f$converged,
                          iter = if (is.null(f)) 0L else f$iter,
                          deviance = if (is.null(f)) 0 else f$deviance,
                          df = if (is.null(f)) 0L else f$rank,
                          boundary = bnd, zero_rate = bnd, weak = weak_columns(beta, V),
                          assign = assign))
  })
}

# The pair sums of a design X (n x p): a sparse p^2 x n matrix P with
# P %*% w[order] = the upper triangle of X' diag(w) X, column by column,
# for any row weights w. Each column of P holds the products x_ia x_ib,
# a <= b, of one row's non-zero entries, so that the product costs one
# multiplication per pair of non-zeros of a row: with r non-zeros per row,
# n r (r + 1) / 2 against n p^2 / 2 for the dense product. Built once per
# design, it serves every iteration of every fit on the design's rows
# (folds and causes differ only in the weights).
design_pairs <- function(X) {
  X <- as_design(X)
  n <- nrow(X)
  p <- ncol(X)
  ent <- row_entries(X)
  Xt <- ent$Xt
  r <- ent$r
  col <- ent$col
  val <- ent$val
  # the columns of P are the rows of X ordered by their number of non-zeros
  # r, so that the rows of one r make their pairs in one matrix operation
  ord <- order(r)
  cp <- c(0L, cumsum((r[ord] * (r[ord] + 1L)) %/% 2L))
  ones <- all(Xt@x == 1)
  at <- integer(cp[n + 1L])
  x <- if (ones) rep(1, length(at)) else numeric(length(at))
  for (v in setdiff(unique(r[ord]), 0L)) {
    i <- ord[r[ord] == v]
    to <- (cp[match(i[1L], ord)] + 1L):cp[match(i[length(i)], ord) + 1L]
    # pairs (s, t), s <= t, of the row's entries, by t then s: entry
    # (col_s, col_t) of the upper triangle, at (col_t - 1) p + col_s, in
    # increasing order within the row, as a column of P needs them
    st <- which(upper.tri(diag(v), diag = TRUE), arr.ind = TRUE)
    at[to] <- t((col[i, st[, 2L], drop = FALSE] - 1L) * p + col[i, st[, 1L], drop = FALSE])
    if (!ones) x[to] <- t(val[i, st[, 1L], drop = FALSE] * val[i, st[, 2L], drop = FALSE])
  }
  P <- methods::new("dgCMatrix", i = at - 1L, p = cp, x = x, Dim = c(p * p, n))
  list(P = P, p = p, order = ord)
}

# X' diag(w) X of the columns `cols` from the design's pair sums.
pair_sums <- function(pairs, w, cols) pair_matrix(as.vector(pairs$P %*% w[pairs$order]), pairs$p, cols)

# The symmetric matrix over the columns `cols` from one column `v` of pair
# sums (the upper triangle of a p x p matrix).
pair_matrix <- function(v, p, cols) {
  A <- matrix(v, p, p)[cols, cols, drop = FALSE]
  A <- A + t(A)
  diag(A) <- diag(A) / 2
  A
}

# Iteratively reweighted least squares for the Poisson model with log link:
# the iterations of stats::glm.fit() (start from y + 0.1 or from `start`,
# convergence when |dev - dev_old| / (|dev| + 0.1) < epsilon, at most
# `maxit` iterations, step halving while the deviance is not finite), each
# weighted least-squares step solved through the Cholesky factor of X'WX
# from the pair sums instead of a QR decomposition of the dense weighted
# design. After the first step, each step solves for the change of the
# coefficients (X'WX d = X'(y - mu)), so the rounding of a solve does not
# carry over to the estimate: the fixed point is the zero of the score.
#
# Several fits of the same design run side by side (the folds of a
# cross-validation): `y`, `off` and `use` are n x F matrices, a column per
# fit, and `act` a list of F column sets. Each iteration takes the linear
# predictors, the scores and the pair sums of all the fits not yet
# converged in one product with the design each; every fit keeps its own
# iterations, convergence and aliased columns, as if fitted alone.
#
# Columns `act[[f]]` of X take part in fit f, on the rows `use[, f]`. A
# column that the Cholesky factor finds (nearly) determined by the columns
# before it, its squared residual below `tol_chol` of its weighted sum of
# squares, sends that step to the QR decomposition glm.fit() would make
# (dqrdc2 with tolerance min(1e-7, epsilon / 1000)), which decides the
# aliased columns: coefficients NA, counted as 0, as glm.fit() has them.
# Later steps then leave those columns out of the factor.
#
# With `penalty` (a matrix over the columns of X, engine "gam" with fixed
# smoothing parameters), each step solves the penalised system (X'WX + S)
# and the deviance tested for convergence is the penalised deviance
# dev + b'Sb; an aliased step takes the QR of the weighted design with a
# root of the penalty below it.
#
# Returns, for each fit, the coefficients of its `act` (NA for aliased
# columns), the positions in `act` of the identified columns and the
# inverse of X'WX over them (from the factor of the last step, as
# glm.fit()'s covariance comes from its last QR), the deviance, the rank
# and the iterations.
poisson_irls <- function(X, pairs, y, off, use, act, start, opts, tol_chol = 1e-10, penalty = NULL) {
  eps <- opts$epsilon
  maxit <- opts$maxit
  tol_qr <- min(1e-7, eps / 1000)
  tiny <- .Machine$double.eps
  p <- ncol(X)
  nf <- ncol(y)
  y[!use] <- 0                        # rows outside a fit add nothing to its sums
  off[!use] <- 0
  k <- lengths(act)
  pens <- if (!is.null(penalty)) lapply(act, function(a) penalty[a, a, drop = FALSE])
  # The fits not yet converged are `live`; the matrices of their rows (y,
  # offsets, rows used, linear predictors, rates) hold their columns alone,
  # narrowed as fits converge, with the positions of the positive counts
  # and of the rows left out.
  live <- seq_len(nf)
  narrow <- function(j) {
    y <<- y[, j, drop = FALSE]
    off <<- off[, j, drop = FALSE]
    use <<- use[, j, drop = FALSE]
    posi <<- which(y > 0)
    ypos <<- y[posi]
    outi <<- which(!use)
  }
  posi <- ypos <- outi <- NULL
  narrow(live)
  # the (penalised) deviance of the live fits, from their rates mu and
  # coefficients b
  deviance <- function(mu, b) {
    r <- mu
    m <- mu[posi]
    r[posi] <- ypos * log(ypos / m) - (ypos - m)
    2 * colSums(r) + if (is.null(penalty)) 0 else
      vapply(seq_along(b), function(j) sum(b[[j]] * (pens[[live[j]]] %*% b[[j]])), 0)
  }
  # linear predictors and rates of the live fits with coefficients b
  linear <- function(b) {
    B <- matrix(0, p, length(b))
    for (j in seq_along(b)) B[act[[live[j]]], j] <- b[[j]]
    (X %*% B)@x + off                 # the product's values take off's shape
  }
  rates <- function(eta) {
    mu <- pmax(exp(eta), tiny)
    mu[outi] <- 0
    mu
  }
  keep <- lapply(k, function(kk) rep(TRUE, kk))   # not found aliased
  # the live fits' coefficients with their aliased columns at 0
  zeroed <- function(bb) lapply(seq_along(bb), function(j) replace(bb[[j]], !keep[[live[j]]], 0))
  if (is.null(start)) {
    b <- vector("list", nf)
    mu <- y + 0.1
    mu[outi] <- 0
    eta <- log(mu)
    eta[outi] <- 0
    dev <- deviance(mu, lapply(k, numeric))
  } else {
    b <- lapply(act, function(a) {
      v <- start[a]
      v[!is.finite(v)] <- 0
      v
    })
    eta <- linear(b)
    mu <- rates(eta)
    dev <- deviance(mu, b)
  }
  devold <- dev
  direct <- rep(TRUE, nf)             # solve for the coefficients, not their change
  converged <- rep(FALSE, nf)
  iters <- integer(nf)
  factor <- vector("list", nf)
  for (iter in seq_len(maxit)) {
    iters[live] <- iter
    r <- y - mu                                           # X'r: X'Wz or the score
    d <- direct[live]
    if (all(d)) r <- mu * (eta - off) + r
    else if (any(d)) r[, d] <- mu[, d, drop = FALSE] * (eta[, d, drop = FALSE] - off[, d, drop = FALSE]) +
      r[, d, drop = FALSE]
    rhs <- as.matrix(Matrix::crossprod(X, r))
    W <- (pairs$P %*% mu[pairs$order, , drop = FALSE])@x     # a column of p^2 per fit
    bnew <- vector("list", length(live))
    for (j in seq_along(live)) {
      i <- live[j]
      a <- act[[i]]
      A <- pair_matrix(W[(j - 1L) * p * p + seq_len(p * p)], p, a)
      rh <- rhs[a, j]
      if (!is.null(penalty)) {
        A <- A + pens[[i]]
        if (!direct[i]) rh <- rh - as.vector(pens[[i]] %*% b[[i]])
      }
      kk <- which(keep[[i]])
      R <- if (length(kk)) tryCatch(chol(A[kk, kk, drop = FALSE]), error = function(e) NULL)
           else matrix(0, 0, 0)
      step <- rep(NA_real_, k[i])
      if (!is.null(R) && all(diag(R)^2 >= tol_chol * diag(A)[kk])) {
        step[kk] <- backsolve(R, backsolve(R, rh[kk], transpose = TRUE))
        factor[[i]] <- list(R = R, identified = kk)
      } else {
        # glm.fit()'s own step: QR of the weighted design, which decides the
        # aliased columns; solved for the coefficients, as a column dropped
        # now may still carry a coefficient
        u <- which(use[, j])
        m <- mu[u, j]
        sw <- sqrt(m)
        Xw <- as.matrix(X[u, a, drop = FALSE]) * sw
        z <- (m * (eta[u, j] - off[u, j]) + (y[u, j] - m)) / sw
        if (!is.null(penalty)) {      # penalised least squares: rows of a root of the penalty
          root <- penalty_root(pens[[i]])
          Xw <- rbind(Xw, root)
          z <- c(z, numeric(nrow(root)))
        }
        q <- qr(Xw, tol = tol_qr)
        step <- qr.coef(q, z)
        direct[i] <- TRUE
        keep[[i]] <- !is.na(step)
        rk <- seq_len(q$rank)
        factor[[i]] <- list(R = qr.R(q)[rk, rk, drop = FALSE], identified = q$pivot[rk])
      }
      step[!keep[[i]]] <- 0
      bnew[[j]] <- if (direct[i]) step else b[[i]] + step
    }
    eta <- linear(bnew)
    mu <- rates(eta)
    dev[live] <- deviance(mu, zeroed(bnew))
    for (j in which(!is.finite(dev[live]))) {
      i <- live[j]
      halvings <- 0L
      while (!is.finite(dev[i])) {
        if (is.null(b[[i]]) || halvings >= maxit)
          tw_abort("The Poisson fit found no finite deviance: no valid set of coefficients. Simplify the learner or merge intervals or levels.",
                   class = "model", call = NULL)
        halvings <- halvings + 1L
        bnew[[j]] <- (bnew[[j]] + b[[i]]) / 2
        eta[, j] <- linear(bnew)[, j]
        mu[, j] <- rates(eta)[, j]
        dev[i] <- deviance(mu, zeroed(bnew))[j]
      }
    }
    b[live] <- bnew
    # the next step solves for the change, unless an aliased column still
    # carries a coefficient (halved from before it was found aliased)
    direct[live] <- vapply(live, function(i) any(b[[i]][!keep[[i]]] != 0), NA)
    done <- abs(dev[live] - devold[live]) / (abs(dev[live]) + 0.1) < eps
    converged[live[done]] <- TRUE
    devold[live] <- dev[live]
    if (all(done)) break
    if (any(done)) {
      live <- live[!done]
      narrow(!done)
      eta <- eta[, !done, drop = FALSE]
      mu <- mu[, !done, drop = FALSE]
    }
  }
  lapply(seq_len(nf), function(i) {
    bi <- b[[i]]
    bi[!keep[[i]]] <- NA
    f <- factor[[i]]
    list(coefficients = bi, identified = f$identified,
         cov = if (length(f$identified)) chol2inv(f$R) else matrix(0, 0, 0),
         deviance = dev[i], rank = length(f$identified), converged = converged[i], iter = iters[i])
  })
}


# A matrix R with R'R = S for a symmetric positive semi-definite penalty S
# (rows for the positive eigenvalues).
penalty_root <- function(S) {
  ev <- eigen(S, symmetric = TRUE)
  pos <- ev$values > max(ev$values, 0) * 1e-12
  t(ev$vectors[, pos, drop = FALSE] %*% diag(sqrt(ev$values[pos]), sum(pos)))
}

# The folds' rates on the table's rows from the sparse design: a product
# with the coefficients costs one multiplication per non-zero, and no
# dense copy of the design is made.
#' @exportS3Method
model_rater.tw_model_glm <- function(m, X, prep = NULL) {
  L <- as_design(X)
  function(f) model_path_rates(f, X, L)
}
