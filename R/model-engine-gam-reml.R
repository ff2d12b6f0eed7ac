# Smoothing parameters of engine "gam" by REML on the table.
#
# mgcv chooses them by Newton's method on its REML criterion, each step a
# penalised fit of the model matrix from scratch with derivatives of the
# criterion: for a table of a few thousand rows, seconds per cause. Here the
# criterion is minimised on the design's pair sums, each fit started from
# the last, and mgcv then makes the one fit at those smoothing parameters
# (started from its coefficients, so two iterations; for learner choice,
# only for the learner chosen), which gives the model, its covariance and
# its effective degrees of freedom as usual.
#
# The criterion is the Laplace approximation of the restricted likelihood
# of the Poisson model (scale 1), mgcv's REML up to terms free of the
# smoothing parameters:
#   V(rho) = Dp / 2 + log|X'WX + S| / 2 - log|S|+ / 2,
# S = sum_j exp(rho_j) S_j, Dp the penalised deviance D + b'Sb at the
# penalised fit b, W = diag(mu) there, |S|+ the product of the positive
# eigenvalues of S. Its gradient is exact: with H = X'WX + S and the
# leverages h_i = x_i' H^-1 x_i,
#   dV/drho_j = (l_j b'S_j b + l_j tr(H^-1 S_j) + sum_i mu_i h_i (X db_j)_i
#                - l_j tr(S+ S_j)) / 2,
# l_j = exp(rho_j), db_j = -l_j H^-1 S_j b (the change of the fit), the
# third term the change of the weights. L-BFGS-B minimises V within 20 of
# a start that matches the penalties to X'WX on the log scale, until the
# gradient is below 1e-7 of V (as flat as mgcv's Newton method stops).
#
# Models whose smoothing parameters mgcv links, fixes or bounds (id =,
# sp =, min.sp), models whose penalised fit leaves columns aliased (a
# smooth of time beside the intervals, whose null space they span; mgcv
# finds the rank itself), and other methods than REML, are left to mgcv.

# The smoothing parameters (`sp`) and coefficients (`start`) of the REML
# fit of the model set up by mgcv in G (gam(fit = FALSE), with the cause's
# events in G$y and row weights 0/1 in G$w); NULL when mgcv is to choose.
# `basis`: the columns of the linear predictor on the table's rows and
# their pair sums (gam_columns()), of which G's model matrix is the
# columns `cols`.
gam_reml <- function(G, basis, cols) {
  m <- length(G$S)
  if (!m || !is.null(G$L) || any(G$sp >= 0) || any(G$lsp0 != 0) || length(G$min.sp) ||
      !is.null(G$H) || !all(G$w %in% c(0, 1)))
    return(NULL)
  X <- basis$L
  pairs <- basis$pairs
  p <- ncol(X)
  use <- G$w > 0
  y <- as.matrix(G$y)
  off <- as.matrix(G$offset)
  at <- lapply(seq_len(m), function(j) cols[G$off[j] - 1L + seq_len(ncol(G$S[[j]]))])
  pen <- penalty_blocks(G$S, at, p)
  # start: each penalty the size of X'WX over its columns, at rates y + 0.1
  H0 <- pair_sums(pairs, ifelse(use, G$y + 0.1, 0), seq_len(p))
  h0 <- diag(H0)
  rho0 <- vapply(seq_len(m), function(j) log(mean(h0[at[[j]]]) / mean(diag(G$S[[j]]))), 0)
  # columns aliased whatever the smoothing parameters (in the null space of
  # every penalty): mgcv's search, which finds the rank, before any fit
  A0 <- (H0 + Reduce(`+`, Map(`*`, pen$full, exp(rho0))))[cols, cols]
  R0 <- tryCatch(chol(A0), error = function(e) NULL)
  if (is.null(R0) || any(diag(R0)^2 < 1e-10 * diag(A0))) return(NULL)
  b <- NULL
  last <- NULL
  # the fit, criterion and gradient at rho (kept for the next call)
  at_rho <- function(rho) {
    if (identical(last$rho, rho)) return(last)
    lam <- exp(rho)
    S <- Reduce(`+`, Map(`*`, pen$full, lam))
    f <- poisson_irls(X, pairs, y, off, as.matrix(use), list(cols), b,
                      list(epsilon = 1e-10, maxit = 100L), penalty = S)[[1L]]
    if (anyNA(f$coefficients)) stop_reml()
    b <<- replace(numeric(p), cols, f$coefficients)
    mu <- ifelse(use, exp(as.vector(X %*% b) + off), 0)
    H <- pair_sums(pairs, mu, cols) + S[cols, cols]
    R <- tryCatch(chol(H), error = function(e) stop_reml())
    Hi <- matrix(0, p, p)
    Hi[cols, cols] <- chol2inv(R)
    ls <- penalty_logdet(pen, rho)
    # leverages from the pair sums: the upper triangle of H^-1, off-diagonal
    # entries counted twice
    U <- Hi * (2 - diag(p))
    U[lower.tri(U)] <- 0
    h <- numeric(length(mu))
    h[pairs$order] <- as.vector(Matrix::crossprod(pairs$P, as.vector(U)))
    grad <- vapply(seq_len(m), function(j) {
      Sb <- as.vector(pen$full[[j]] %*% b)
      db <- -lam[j] * as.vector(Hi %*% Sb)
      (lam[j] * sum(b * Sb) + lam[j] * sum(Hi * pen$full[[j]]) +
         sum(mu * h * as.vector(X %*% db)) - ls$trace[j]) / 2
    }, 0)
    last <<- list(rho = rho, V = f$deviance / 2 + sum(log(diag(R))) - ls$logdet / 2, grad = grad)
    last
  }
  # converged where the gradient is below 1e-7 of the criterion: where
  # REML is that flat (a smooth it would make a straight line) the
  # smoothing parameter changes nothing that matters. A fit the search
  # cannot make (aliased, or no finite deviance at some smoothing
  # parameters) leaves the choice to mgcv.
  o <- tryCatch({
    o <- stats::optim(rho0, function(r) at_rho(r)$V, function(r) at_rho(r)$grad,
                      method = "L-BFGS-B", lower = rho0 - 20, upper = rho0 + 20,
                      control = list(pgtol = 1e-7 * (1 + abs(at_rho(rho0)$V))))
    at_rho(o$par)                     # the coefficients at the optimum
    o
  }, tarnwick_error_reml = function(e) NULL, tarnwick_error_model = function(e) NULL)
  if (is.null(o)) return(NULL)
  list(sp = stats::setNames(exp(o$par), names(G$sp)), start = b[cols], rho = o$par)
}

# A fit at some smoothing parameters whose penalised information is not
# positive definite (aliased columns): mgcv's own search handles it.
stop_reml <- function() tw_abort("REML fit not positive definite", class = "reml", call = NULL)

# The penalties over all p columns (`full`), grouped in blocks of columns:
# a block is the columns of one smooth, with one penalty or several (a
# tensor product's); `rank` of each block's penalty.
penalty_blocks <- function(S, at, p) {
  full <- lapply(seq_along(S), function(j) {
    F <- matrix(0, p, p)
    F[at[[j]], at[[j]]] <- S[[j]]
    F
  })
  key <- vapply(at, function(a) paste(range(a), collapse = ":"), "")
  blocks <- split(seq_along(S), factor(key, unique(key)))
  rank <- vapply(blocks, function(js) {
    ev <- eigen(Reduce(`+`, S[js]), symmetric = TRUE, only.values = TRUE)$values
    sum(ev > max(ev) * 1e-10)
  }, 0)
  list(full = full, S = S, at = at, blocks = blocks, rank = rank)
}

# log|S|+ and l_j tr(S+ S_j), block by block. A block of one penalty has
# log|l S_j|+ = rank * rho_j + a constant, and trace its rank; a block of
# several, the eigenvalues of their sum.
penalty_logdet <- function(pen, rho) {
  logdet <- 0
  trace <- numeric(length(rho))
  for (b in seq_along(pen$blocks)) {
    js <- pen$blocks[[b]]
    r <- pen$rank[[b]]
    if (length(js) == 1L) {
      logdet <- logdet + r * rho[js]
      trace[js] <- r
      next
    }
    Sb <- Reduce(`+`, Map(`*`, pen$S[js], exp(rho[js])))
    e <- eigen(Sb, symmetric = TRUE)
    v <- e$values[seq_len(r)]
    U <- e$vectors[, seq_len(r), drop = FALSE]
    logdet <- logdet + sum(log(v))
    for (j in js) trace[j] <- exp(rho[j]) * sum((U / rep(v, each = nrow(U))) * (pen$S[[j]] %*% U))
  }
  list(logdet = logdet, trace = trace)
}
