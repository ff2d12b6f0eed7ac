#' Cross-validation folds from a hash of the subject id
#'
#' Gives every subject a fold in `1..nfold` computed from its id alone and the
#' seed, so a subject's fold depends neither on the order of the rows nor on
#' how the data are split into chunks, and all rows of a subject share it.
#' Every fold assignment in the package goes through this function.
#'
#' Whole-number ids (an integer vector, or a double vector whose values are
#' all finite whole numbers below \eqn{2^{53}} in absolute value) are hashed
#' by their value, in exact double arithmetic: the value is split into a low
#' part below \eqn{2^{31}} and a high part, the hash of the high part (keyed
#' by the seed) is added to the low part, and two rounds, with a
#' second key added between them, each multiply by an odd constant below
#' \eqn{2^{21}} (the product stays below \eqn{2^{53}}, so it is exact) and
#' fold the bits above \eqn{2^{31}} into the low ones by exclusive or. The
#' fold is read from the leading bits of a last product modulo \eqn{2^{31}}.
#' The integer `1` and the double `1` therefore share a fold, and a register
#' read as integers in one chunk and as doubles in another keeps its folds.
#'
#' Other ids are hashed by their text: character ids (converted to UTF-8
#' first, so the declared encoding does not matter), the labels of a factor,
#' and [as.character()] of any other vector, including a double vector with a
#' value that is not a whole number (then all its values are hashed as text).
#' The bytes are hashed by Jenkins' one-at-a-time hash started from the seed
#' ([digest::digest2int()]), whose 32 bits then go through the two rounds
#' and the last product as numbers do. Text and numbers are hashed apart: the
#' string `"1"` does not in general share a fold with the number `1`, so ids
#' must keep one type (numbers or text) across chunks:
#' [pch_tabulate_chunks()] refuses chunks whose ids are hashed differently.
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
#' # integer and whole-number double ids fold alike
#' identical(pch_folds(1:5, nfold = 3), pch_folds(c(1, 2, 3, 4, 5), nfold = 3))
#' table(pch_folds(1:10000, nfold = 10))
#' @export
pch_folds <- function(id, nfold = 10L, seed = 1L) {
  nfold <- check_count(nfold, min = 1L)
  seed <- check_whole(seed, len = 1L)
  if (is.null(id) || !is.atomic(id) && !is.factor(id))
    tw_abort(sprintf("'id' must be a vector of subject ids, not %s.", type_label(id)))
  if (anyNA(id)) tw_abort("'id' must not be missing.")
  if (!length(id)) return(integer())
  keys <- fold_keys(seed)
  if (whole_ids(id)) {
    if (!is.null(attributes(id))) attributes(id) <- NULL  # names would be carried through every step
    by_blocks(id, function(x) folds_whole(x, keys, nfold))
  } else {
    by_blocks(text_hash(id, seed), function(u) folds_mix(u * (2027911 * 2^-31), keys$k1, nfold))
  }
}

# Whole-number ids: TRUE when x is a numeric vector without a class (integer
# or double), with no missing value, whose values are all finite whole numbers
# below 2^53 in absolute value (so exact in a double): the ids that are
# hashed, grouped and compared by value. Integer vectors without NA always are.
whole_ids <- function(x) {
  if (!is.numeric(x) || is.object(x) || anyNA(x)) return(FALSE)
  if (is.integer(x) || !length(x)) return(TRUE)
  # min and max rule out infinities and large values without allocating
  min(x) > -2^53 && max(x) < 2^53 && identical(x, trunc(x))
}

# --- the hash ----------------------------------------------------------------
#
# State: whole numbers below 2^32 held in doubles. One round multiplies by an
# odd constant a < 2^21, so the product t is below 2^53 and exact, and returns
# (t mod 2^31) xor floor(t / 2^31): the high bits of the product, which depend
# on all bits of the input, folded into the low ones (the xor is what makes
# the rounds non-linear; multiplication alone would deal out consecutive ids
# in a pattern). Result: an integer in [0, 2^31).
fold_round <- function(h, a) {
  y <- h * (a * 2^-31)                 # t / 2^31, exact (a power-of-two scaling of t)
  q <- as.integer(y)                   # floor(t / 2^31) < 2^22
  bitwXor(as.integer((y - q) * 2^31), q)
}

# Keys from the seed (scalars in [0, 2^31)): k2 added to the high part of a
# number, k1 before the second round, and g, the hash of the high part 0 (of
# non-negative numbers below 2^31).
fold_keys <- function(seed) {
  s <- as.double(seed) %% 2^31         # 0 .. 2^31 - 1, for negative seeds too
  k <- as.double(fold_round(fold_round(s + c(40503, 1812433), 1103515) + 1013904, 1664525))
  list(k1 = k[1L], k2 = k[2L], g = as.double(fold_round(0 + 2^22 + k[2L], 1299709)))
}

# Folds of whole numbers x, |x| < 2^53 (integer or double; the same value
# gives the same fold in either).
folds_whole <- function(x, keys, nfold) {
  # x = hi * 2^31 + lo with 0 <= lo < 2^31 and -2^22 <= hi < 2^22. Ids in
  # [0, 2^31) (every non-negative integer) have hi = 0 and lo = x: the split
  # and the hash of hi are then the key g.
  if (min(x) >= 0 && max(x) < 2^31) {
    lo <- x
    g <- keys$g
  } else {
    hi <- floor(x * 2^-31)
    lo <- x - hi * 2^31
    g <- as.double(fold_round(hi + 2^22 + keys$k2, 1299709))
  }
  folds_mix((lo + g) * (2027911 * 2^-31), keys$k1, nfold)   # lo + g < 2^32
}

# Folds from y = h * 2027911 / 2^31 for whole numbers h below 2^32 (the
# first product of the first round, formed by the caller so that R can write
# it into the temporary vector of h): two rounds, with the key k (below 2^31)
# added before the second, then a last product modulo 2^31 whose leading bits
# give the fold: floor(nfold * r / 2^31) + 1 for the residue r (the product
# stays below nfold + 1 whatever the rounding). fold_round() written out,
# so that each product reuses the vector of its input.
folds_mix <- function(y, k, nfold) {
  q <- as.integer(y)
  h <- bitwXor(as.integer((y - q) * 2^31), q)
  y <- (h + k) * (1500007 * 2^-31)
  q <- as.integer(y)
  y <- bitwXor(as.integer((y - q) * 2^31), q) * (1717453 * 2^-31)
  as.integer((y - as.integer(y)) * nfold + 1)
}

# Runs f over blocks of 2^16 elements of x into one integer vector: the
# temporaries of the hash stay in cache, and the allocator hands the same
# memory back block after block.
by_blocks <- function(x, f) {
  n <- length(x)
  block <- 65536L
  if (n <= block) return(f(x))
  out <- integer(n)
  for (s in seq.int(1L, n, by = block)) {
    i <- s:min(n, s + block - 1L)
    out[i] <- f(x[i])
  }
  out
}

# The text of the ids: Jenkins' one-at-a-time hash of the UTF-8 bytes, from
# the seed, as a whole number in [0, 2^32); folds_mix() then mixes it (the
# last characters reach few of its bits). Factors hash their labels once
# each.
text_hash <- function(id, seed) {
  if (is.factor(id)) return(text_hash(levels(id), seed)[as.integer(id)])
  if (!is.character(id) || !is.null(attributes(id))) id <- as.character(id)
  h <- digest::digest2int(enc2utf8(id), seed)
  # digest2int gives the 32 bits as a signed integer: adding 2^31 maps them
  # one to one onto [0, 2^32) (it flips the leading bit). The bits 0x80000000
  # read as NA (R's NA_integer_ is -2^31) and map to 0.
  u <- h + 2^31
  if (anyNA(u)) u[is.na(u)] <- 0
  u
}
