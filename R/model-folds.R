#' Cross-validation folds from a hash of the subject id
#'
#' Gives every subject a fold in `1..nfold` computed from its id alone (its
#' character form, `as.character(id)`) and the seed: a polynomial hash of the
#' id's characters (whole numbers written out in full) modulo the prime \eqn{2^{31} - 1}, mixed with the seed by
#' multiply and shift rounds. A subject's fold therefore depends neither on
#' the order of the rows nor on how the data are split into chunks, and all
#' rows of a subject share it. Every fold assignment in the package goes
#' through this function.
#'
#' Ids that read alike share a fold: the integer `1`, the double `1` and the
#' string `"1"` do, and whole-number doubles are written out in full (the
#' double `1e5` is `"100000"`, as the integer is), so a register read as
#' integers in one chunk and as doubles in another keeps its folds.
#'
#' @param id Subject ids: a vector (numeric, character, factor, ...),
#'   without missing values.
#' @param nfold Number of folds.
#' @param seed A whole number; other seeds give other assignments.
#' @return An integer vector of folds, one per element of `id`.
#' @seealso [pch_setup()], [pch_fit()]
#' @examples
#' id <- c("a1", "b7", "a1", "zz", "q")
#' f <- pch_folds(id, nfold = 3)
#' f
#' # the same subjects in another order, or in a chunk, keep their folds
#' identical(pch_folds(rev(id), nfold = 3), rev(f))
#' identical(pch_folds(id[4:5], nfold = 3), f[4:5])
#' table(pch_folds(1:10000, nfold = 10))
#' @export
pch_folds <- function(id, nfold = 10L, seed = 1L) {
  nfold <- check_count(nfold, min = 1L)
  seed <- check_whole(seed, len = 1L)
  if (is.null(id) || !is.atomic(id) && !is.factor(id))
    tw_abort(sprintf("'id' must be a vector of subject ids, not %s.", type_label(id)))
  if (anyNA(id)) tw_abort("'id' must not be missing.")
  if (!length(id)) return(integer())
  as.integer(hash_ids(id_text(id), seed) %% nfold) + 1L
}

# The text an id is hashed by: as.character(), except that whole-number
# doubles are written out in full ("100000", not "1e+05"; -0 as "0"), as
# integers are.
id_text <- function(id) {
  if (is.double(id) && !is.object(id) && all(is.finite(id)) && all(id == trunc(id)) &&
      all(abs(id) < 2^53))
    return(sprintf("%.0f", id + 0))
  as.character(id)
}

hash_p <- 2147483647  # 2^31 - 1

# a * b mod p for 0 <= a, b < p, exact in doubles (splitting a in 16-bit halves)
mulmod <- function(a, b) {
  hi <- a %/% 65536
  lo <- a - hi * 65536
  ((hi * b) %% hash_p * 65536 + lo * b) %% hash_p
}

mix31 <- function(h, k) {
  h <- mulmod(h, k)
  bitwXor(as.integer(h), as.integer(h %/% 8192)) + 0
}

# Polynomial hash of the strings' code points, vectorised over strings and
# looping over character positions (ids are short).
hash_ids <- function(s, seed) {
  s <- enc2utf8(s)
  len <- nchar(s, type = "chars")
  cp <- utf8ToInt(paste(s, collapse = ""))
  start <- cumsum(c(0L, len[-length(len)]))
  h0 <- (as.double(seed) %% hash_p + hash_p) %% hash_p
  h <- rep(mulmod(h0 + 7919, 1000003) , length(s))
  for (pos in seq_len(max(len, 0L))) {
    live <- which(len >= pos)
    # h < 2^31 and the multiplier < 2^20: the product is exact in a double
    h[live] <- (h[live] * 1000003 + cp[start[live] + pos]) %% hash_p
  }
  h <- (h + len) %% hash_p
  h <- mix31(h, 1103515245 %% hash_p)
  h <- mix31(h, (h0 * 2 + 48271) %% hash_p)
  h <- mix31(h, 2654435761 %% hash_p)
  h
}
