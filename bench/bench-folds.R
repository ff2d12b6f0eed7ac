# Fold hashing: pch_folds() on 10^6 ids (integers, whole-number doubles below
# 2^31, 12-digit whole-number doubles, strings) against the fastest R a
# performance-minded user would write for the same hash (base R, collapse's
# in-place arithmetic) and against a bare compiled loop that reads every id
# once, does the same arithmetic and writes the integer folds. data.table has
# nothing for element-wise arithmetic, so it does not appear.
suppressPackageStartupMessages(library(collapse))

set.seed(1)
n <- 1e6
nfold <- 10L
seed <- 1L
keys <- tarnwick:::fold_keys(seed)
ids_int <- sample.int(1e8, n)                       # register numbers
ids_dbl <- as.double(ids_int)
ids_big <- 1e11 + as.double(sample.int(1e9, n))     # 12-digit personal numbers (above 2^31)

# Base R, as it would be written over the whole vector: the rounds with %%
# and %/% for the residue and the carry, no blocks.
r_round <- function(h, a) {
  t <- h * a
  bitwXor(as.integer(t %% 2^31), as.integer(t %/% 2^31))
}
r_mix <- function(h, k, nfold) {
  h <- r_round(h, 2027911)
  t <- r_round(h + k, 1500007) * 1717453
  as.integer(((t %% 2^31) * nfold) %/% 2^31) + 1L
}
r_folds_whole <- function(x) {
  hi <- x %/% 2^31
  g <- if (all(hi == 0)) keys$g else as.double(r_round(hi + 2^22 + keys$k2, 1299709))
  r_mix(x %% 2^31 + g, keys$k1, nfold)
}
r_folds_text <- function(x) {
  h <- digest::digest2int(enc2utf8(x), seed) + 2^31
  h[is.na(h)] <- 0
  r_mix(h, keys$k1, nfold)
}

# collapse: the same rounds with the products and differences written in
# place (setop), so each round allocates only its integer parts.
col_round <- function(h, a) {          # h: a double vector this function may overwrite
  setop(h, "*", a * 2^-31)
  q <- as.integer(h)
  setop(h, "-", q)
  setop(h, "*", 2^31)
  bitwXor(as.integer(h), q)
}
col_mix <- function(h, k, nfold) {
  h <- col_round(h, 2027911) + k
  y <- col_round(h, 1500007) * (1717453 * 2^-31)
  q <- as.integer(y)
  setop(y, "-", q)
  setop(y, "*", nfold)
  setop(y, "+", 1)
  as.integer(y)
}
col_folds_whole <- function(x) {
  if (fmin(x) >= 0 && fmax(x) < 2^31) return(col_mix(x + keys$g, keys$k1, nfold))
  hi <- floor(x * 2^-31)
  lo <- x - hi * 2^31
  setop(lo, "+", as.double(col_round(hi + 2^22 + keys$k2, 1299709)))
  col_mix(lo, keys$k1, nfold)
}

# The floor: one pass reading each id once, the same arithmetic (split,
# rounds, leading bits; for strings Jenkins' one-at-a-time hash of the bytes
# from the seed, as digest::digest2int computes it), an integer vector out.
Rcpp::cppFunction(includes = '
static inline int fold_round(double h, double a) {
  const double y = h * (a * 0x1p-31);
  const int q = (int) y;
  return (int) ((y - q) * 0x1p31) ^ q;
}
static inline int fold_mix(double h, double k, int nfold) {
  const double y = fold_round(fold_round(h, 2027911.0) + k, 1500007.0) * (1717453.0 * 0x1p-31);
  return (int) ((y - (int) y) * nfold + 1.0);
}', code = '
IntegerVector floor_folds(SEXP x, double k1, double k2, double g0, int nfold) {
  const R_xlen_t n = Rf_xlength(x);
  IntegerVector out(no_init(n));
  int* o = out.begin();
  if (TYPEOF(x) == STRSXP) {
    for (R_xlen_t i = 0; i < n; ++i) {
      const unsigned char* s = (const unsigned char*) CHAR(STRING_ELT(x, i));
      uint32_t h = 1u;                                   // the seed
      for (; *s; ++s) { h += *s; h += h << 10; h ^= h >> 6; }
      h += h << 3; h ^= h >> 11; h += h << 15;
      o[i] = fold_mix((double) (h ^ 0x80000000u), k1, nfold);
    }
  } else {
    const bool is_int = TYPEOF(x) == INTSXP;
    const int* xi = is_int ? INTEGER(x) : nullptr;
    const double* xd = is_int ? nullptr : REAL(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      const double v = is_int ? (double) xi[i] : xd[i];
      const double hi = std::floor(v * 0x1p-31);
      const double g = hi == 0 ? g0 : fold_round(hi + 0x1p22 + k2, 1299709.0);
      o[i] = fold_mix(v - hi * 0x1p31 + g, k1, nfold);
    }
  }
  return out;
}')
floor_folds_r <- function(x) floor_folds(x, keys$k1, keys$k2, keys$g, nfold)

for (case in list(list("integer ids", ids_int), list("whole-number double ids below 2^31", ids_dbl),
                  list("12-digit whole-number double ids", ids_big))) {
  x <- case[[2]]
  bm <- compare(sprintf("pch_folds, 10^6 %s", case[[1]]),
    tarnwick = pch_folds(x, nfold, seed),
    floor = floor_folds_r(x),
    collapse_setop = col_folds_whole(x),
    base_R = r_folds_whole(x),
    iterations = 20)
  report_ratios(bm, "tarnwick", "floor", c("collapse_setop", "base_R"))
}

# Strings: the same hash in base R, and (a different assignment, for scale)
# the cheapest string fold a user could write, digest2int() %% nfold. The
# strings are made only now: 10^6 strings in R's string cache make every
# garbage collection of the session slower (tens of milliseconds each), which
# would weigh on the R versions of the numeric cases above.
x <- ids_chr <- sprintf("S%09d", ids_int)
stopifnot(identical(pch_folds(x, nfold, seed), floor_folds_r(x)),
          identical(pch_folds(x, nfold, seed), r_folds_text(x)))
bm <- compare("pch_folds, 10^6 string ids",
  tarnwick = pch_folds(x, nfold, seed),
  floor = floor_folds_r(x),
  base_R = r_folds_text(x),
  digest2int_mod_nfold = digest::digest2int(x, seed) %% nfold + 1L,
  check = FALSE, iterations = 20)
report_ratios(bm, "tarnwick", "floor", "base_R")
