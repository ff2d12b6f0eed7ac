# Sparse design columns over 10^6 rows. Each routine runs next to the fastest
# R a performance-minded user would write for the same result (base R,
# data.table, collapse; results checked identical first) and next to its
# floor: a bare compiled loop that reads the same inputs once and allocates
# and writes integer vectors of the result's sizes, doing nothing else.
ns <- asNamespace("tarnwick")
suppressPackageStartupMessages({
  library(data.table)
  library(collapse)
})
set.seed(1)
n <- 1e6

Rcpp::sourceCpp("bench/design-floor.cpp")

# -- pairwise intersection, 500k and 250k rows -------------------------------
a <- which(runif(n) < 0.5)
b <- which(runif(n) < 0.25)
lookup_in <- function(x, y) {
  lk <- logical(n)
  lk[y] <- TRUE
  x[lk[x]]
}
nat <- ns$.inter2_cpp(a, b)
stopifnot(identical(nat, lookup_in(a, b)), identical(nat, a[a %iin% b]), identical(nat, intersect(a, b)))
bm <- compare(sprintf("pairwise intersection, %dk and %dk rows (%dk out)", length(a) %/% 1000,
                       length(b) %/% 1000, length(nat) %/% 1000),
               native = ns$.inter2_cpp(a, b),
               `R logical lookup` = lookup_in(a, b),
               `collapse %iin%` = a[a %iin% b],
               `base intersect` = intersect(a, b),
               floor = floor_write(list(a, b), length(nat)),
               check = FALSE, iterations = 50)
report_ratios(bm, "native", "floor", c("R logical lookup", "collapse %iin%", "base intersect"))

cols <- list(a, b, which(runif(n) < 0.5))
nat <- ns$.interN_cpp(cols)
stopifnot(identical(nat, Reduce(lookup_in, cols)))
bm <- compare("3-way intersection, 500k, 250k and 500k rows",
               native = ns$.interN_cpp(cols),
               `R logical lookup` = Reduce(lookup_in, cols),
               `collapse %iin%` = Reduce(function(x, y) x[x %iin% y], cols),
               floor = floor_write(cols, length(nat)),
               check = FALSE, iterations = 50)
report_ratios(bm, "native", "floor", c("R logical lookup", "collapse %iin%"))

# -- numeric main effects, 20 cuts, 1 % NA -----------------------------------
x <- rnorm(n)
x[sample(n, n / 100)] <- NA
# the order statistics at the candidate positions by a partial sort, then
# one comparison pass per cut point
r_numeric <- function(x, ncuts) {
  fin <- x[is.finite(x)]
  K <- length(fin)
  pos <- pmin(pmax(ceiling((seq_len(ncuts) / (ncuts + 1)) * K), 1), K)
  s <- sort(fin, partial = unique(pos))
  cuts <- unique(s[pos])
  cuts <- cuts[cuts > min(fin)]
  list(cutpoints = cuts, idxs = lapply(cuts, function(cut) which(x >= cut)))
}
nat <- ns$.mk_main_numeric_cpp(x, 20L)
stopifnot(identical(nat, r_numeric(x, 20L)))
lens <- lengths(nat$idxs)
bm <- compare(sprintf("numeric main effects, 20 cuts, 1%% NA (%.1fM rows out)", sum(lens) / 1e6),
               native = ns$.mk_main_numeric_cpp(x, 20L),
               `R partial sort + which` = r_numeric(x, 20L),
               floor = floor_write(x, lens),
               check = FALSE, iterations = 20)
report_ratios(bm, "native", "floor", "R partial sort + which")

# -- factor main effects, 50 levels ----------------------------------------------
f <- factor(sample(50, n, TRUE))
nat <- ns$.mk_main_factor_cpp(f, 50L)$idxs
stopifnot(identical(nat, unname(split(seq_along(f), f))), identical(nat, gsplit(g = f)))
bm <- compare("factor main effects, 50 levels",
               native = ns$.mk_main_factor_cpp(f, 50L),
               `base split` = split(seq_along(f), f),
               `collapse gsplit` = gsplit(g = f),
               floor = floor_write(f, lengths(nat)),
               check = FALSE, iterations = 50)
report_ratios(bm, "native", "floor", c("base split", "collapse gsplit"))

# -- triplets --------------------------------------------------------------------
main <- c(ns$.mk_main_numeric_cpp(x, 20L)$idxs, list(NULL, integer(0)),
          ns$.mk_main_factor_cpp(f, 50L)$idxs)
r_triplets <- function(cols, offset) {
  len <- lengths(cols)
  keep <- len > 0
  list(i = unlist(cols, use.names = FALSE), j = rep.int(offset + seq_len(sum(keep)), len[keep]),
       keep = keep, ncol = sum(keep))
}
nat <- ns$.add_cols_cpp(main, 3L)
stopifnot(identical(nat, r_triplets(main, 3L)))
bm <- compare(sprintf("triplets of %d columns (%.1fM entries)", length(main), length(nat$i) / 1e6),
               native = ns$.add_cols_cpp(main, 3L),
               `R unlist + rep` = r_triplets(main, 3L),
               floor = floor_write(main, rep(length(nat$i), 2)),
               check = FALSE, iterations = 10)
report_ratios(bm, "native", "floor", "R unlist + rep")

# -- batch interactions: 20 nested steps x 20 factor levels ----------------------
groups <- list(ns$.mk_main_numeric_cpp(runif(n), 20L)$idxs,
               ns$.mk_main_factor_cpp(sample(20L, n, TRUE), 20L)$idxs)
# per member of the later groups a logical lookup table, then one subset per
# combination
r_batch_lookup <- function(groups) {
  d <- lengths(groups)
  lk <- lapply(groups[-1], function(g) lapply(g, function(ix) { v <- logical(n); v[ix] <- TRUE; v }))
  combos <- as.matrix(expand.grid(lapply(d, seq_len), KEEP.OUT.ATTRS = FALSE))
  cols <- lapply(seq_len(nrow(combos)), function(r) {
    run <- groups[[1]][[combos[r, 1]]]
    for (g in seq_along(lk)) run <- run[lk[[g]][[combos[r, g + 1]]][run]]
    run
  })
  nnz <- lengths(cols)
  list(i = unlist(cols), col_nnz = nnz, selection = unname(combos[nnz > 0, , drop = FALSE]),
       ncol = sum(nnz > 0))
}
# rows by member in long form, joined on the row, ordered by combination
r_batch_dt <- function(groups) {
  d1 <- length(groups[[1]])
  long <- function(g) data.table(r = unlist(g), p = rep.int(seq_along(g) - 1L, lengths(g)))
  m <- long(groups[[1]])[long(groups[[2]]), on = "r", nomatch = NULL]
  m[, c := p + d1 * i.p]
  setorder(m, c, r)
  cnt <- m[, .N, keyby = c]
  list(i = m$r, col_nnz = cnt$N,
       selection = matrix(c(cnt$c %% d1 + 1L, cnt$c %/% d1 + 1L), ncol = 2),
       ncol = nrow(cnt))
}
nat <- ns$.inter_cols_batch_cpp(groups, 0L)
stopifnot(identical(nat, r_batch_lookup(groups)), identical(nat, r_batch_dt(groups)))
# the same input with one member given as doubles takes the merge fold
by_merge <- groups
by_merge[[1]][[1]] <- as.double(by_merge[[1]][[1]])
stopifnot(identical(nat, ns$.inter_cols_batch_cpp(by_merge, 0L)))
bm <- compare(sprintf("batch, 20 nested steps x 20 factor levels (%.1fM rows out)", length(nat$i) / 1e6),
               native = ns$.inter_cols_batch_cpp(groups, 0L),
               `native, merge fold` = ns$.inter_cols_batch_cpp(by_merge, 0L),
               `R logical lookup` = r_batch_lookup(groups),
               `data.table join` = r_batch_dt(groups),
               floor = floor_write(groups, c(length(nat$i), nat$ncol, 2L * nat$ncol)),
               check = FALSE, iterations = 5)
report_ratios(bm, "native", "floor", c("R logical lookup", "data.table join"))
rm(nat, by_merge); invisible(gc())

# -- where the pairwise intersection's time goes ---------------------------------
# the package's intersection functions compiled into a timing loop, phase by
# phase, on the pairwise columns (least thread CPU time in ms)
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath("src")))
Rcpp::sourceCpp("bench/intersection-phases.cpp")
Sys.unsetenv("PKG_CPPFLAGS")  # the scripts run after this one compile their own code
cat("\n-- pairwise intersection by phase (least CPU ms) --\n")
print(round(intersection_phases(a, b, 200L), 3))
