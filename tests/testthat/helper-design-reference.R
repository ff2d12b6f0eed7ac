# Slow, literal R versions of the sparse design-column routines, step by
# step, used as the reference that the native routines must match exactly
# (results with their attributes, and which conversion error arises first).

# A list member or argument as an integer vector: an integer vector as it
# is (factors included), other atomic vectors coerced keeping their
# attributes, anything else an error naming its type.
ref_as_int <- function(x) {
  if (typeof(x) == "integer") return(x)
  if (typeof(x) %in% c("logical", "double", "complex", "raw")) {
    storage.mode(x) <- "integer"
    return(x)
  }
  stop(sprintf("Not compatible with requested type: [type=%s; target=integer].", typeof(x)))
}

ref_as_list <- function(x) if (typeof(x) == "list") x else as.list(x)

# An integer scalar argument as the native code sees it: NA is -2^31.
ref_int_arg <- function(x) if (is.na(x)) -2147483648 else as.numeric(x)

ref_mk_main_numeric <- function(x, ncuts) {
  x <- as.double(x)
  ncuts <- ref_int_arg(ncuts)
  empty <- list(cutpoints = numeric(0), idxs = list())
  n <- length(x)
  fin <- logical(n)
  # the largest double from R rather than parsed from text: R's parser sums in
  # long double, which valgrind carries at double precision, and the literal
  # then reads as Inf
  for (r in seq_len(n)) fin[r] <- !is.na(x[r]) && abs(x[r]) <= .Machine$double.xmax
  K <- sum(fin)
  if (K == 0) return(empty)
  s <- sort(x[fin])
  s_min <- s[1]
  if (ncuts < 1) return(empty)
  cand <- numeric(ncuts)
  for (i in seq_len(ncuts)) {
    t <- (i / (ncuts + 1)) * K
    p <- ceiling(t)
    p <- max(p, 1)
    p <- min(p, K)
    cand[i] <- s[p]
  }
  cand <- sort(cand)
  first <- c(TRUE, cand[-1] != cand[-length(cand)])
  cand <- cand[first]
  cuts <- cand[cand > s_min]
  m <- length(cuts)
  if (m == 0) return(empty)
  rows <- which(fin)
  ord <- rows[order(x[rows])]
  w <- x[ord]
  idxs <- vector("list", m)
  for (j in seq_len(m)) {
    P <- which(w >= cuts[j])[1]
    idxs[[j]] <- sort(ord[P:K])
  }
  list(cutpoints = cuts, idxs = idxs)
}

ref_mk_main_factor <- function(x, nlev) {
  x <- unclass(ref_as_int(x))
  nlev <- ref_int_arg(nlev)
  if (nlev < 0) stop("cannot create std::vector larger than max_size()")
  lists <- rep(list(integer(0)), nlev)
  for (r in seq_along(x)) {
    k <- x[r]
    if (is.na(k) || k <= 0 || k > nlev) next
    lists[[k]] <- c(lists[[k]], r)
  }
  list(idxs = lists)
}

# The two-pointer merge, comparing R's integer NA as -2^31.
ref_merge <- function(a, b) {
  n <- length(a); m <- length(b)
  if (n == 0 || m == 0) return(integer(0))
  av <- as.numeric(a); av[is.na(a)] <- -2147483648
  bv <- as.numeric(b); bv[is.na(b)] <- -2147483648
  buf <- integer(min(n, m))
  j <- 1; k <- 1; count <- 0
  repeat {
    if (av[j] < bv[k]) {
      j <- j + 1
    } else if (av[j] > bv[k]) {
      k <- k + 1
    } else {
      count <- count + 1
      buf[count] <- a[j]
      j <- j + 1; k <- k + 1
    }
    if (j > n || k > m) break
  }
  buf[seq_len(count)]
}

ref_inter2 <- function(a, b) {
  a <- ref_as_int(a)
  b <- ref_as_int(b)
  ref_merge(a, b)
}

ref_interN <- function(cols) {
  cols <- ref_as_list(cols)
  K <- length(cols)
  if (K == 0) return(integer(0))
  if (K == 1) return(ref_as_int(cols[[1]]))
  e1 <- ref_as_int(cols[[1]])
  e2 <- ref_as_int(cols[[2]])
  run <- ref_merge(e1, e2)
  if (length(run) == 0 || K == 2) return(run)
  for (i in 3:K) {
    run <- ref_merge(run, ref_as_int(cols[[i]]))
    if (length(run) == 0) break
  }
  run
}

ref_add_cols <- function(cols, offset) {
  cols <- ref_as_list(cols)
  offset <- ref_int_arg(offset)
  n <- length(cols)
  keep <- logical(n)
  kept <- 0L; total <- 0
  for (e in seq_len(n)) {
    if (is.null(cols[[e]])) next
    v <- ref_as_int(cols[[e]])
    if (length(v) > 0) {
      keep[e] <- TRUE
      kept <- kept + 1L
      total <- total + length(v)
    }
  }
  if (kept == 0) return(list(i = integer(0), j = integer(0), keep = keep, ncol = 0L))
  if (offset + kept > 2147483647)
    stop("offset + number of kept columns exceeds the largest R integer.")
  i <- integer(total); j <- integer(total)
  pos <- 0; k <- 0
  for (e in seq_len(n)) {
    if (!keep[e]) next
    v <- ref_as_int(cols[[e]])
    at <- pos + seq_along(v)
    i[at] <- v
    j[at] <- as.integer(offset + k + 1)
    pos <- pos + length(v)
    k <- k + 1
  }
  list(i = i, j = j, keep = keep, ncol = kept)
}

ref_inter_cols_batch <- function(groups) {
  groups <- ref_as_list(groups)
  K <- length(groups)
  if (K == 0)
    return(list(i = integer(0), col_nnz = integer(0),
                selection = matrix(integer(0), 0, 0), ncol = 0L))
  d <- numeric(K); T <- 1
  for (g in seq_len(K)) {
    d[g] <- length(ref_as_list(groups[[g]]))
    T <- T * d[g]
  }
  if (T >= 2^63) stop("too many interaction combinations.")
  g1 <- ref_as_list(groups[[1]])
  S <- 0
  for (k in seq_along(g1)) S <- S + length(ref_as_int(g1[[k]]))
  rows <- integer(0); nnz <- integer(0); sel <- integer(0)
  for (c in seq_len(T) - 1) {
    q <- c; p <- integer(K)
    for (g in seq_len(K)) { p[g] <- q %% d[g]; q <- q %/% d[g] }
    run <- ref_as_int(ref_as_list(groups[[1]])[[p[1] + 1]])
    if (length(run) == 0) next
    if (K >= 2) {
      for (g in 2:K) {
        run <- ref_merge(run, ref_as_int(ref_as_list(groups[[g]])[[p[g] + 1]]))
        if (length(run) == 0) break
      }
      if (length(run) == 0) next
    }
    rows <- c(rows, as.integer(run))
    nnz <- c(nnz, length(run))
    sel <- c(sel, p + 1L)
  }
  list(i = rows, col_nnz = nnz,
       selection = matrix(as.integer(sel), ncol = K, byrow = TRUE),
       ncol = length(nnz))
}
