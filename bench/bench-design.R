# Sparse design columns over 10^6 rows, each routine next to the R code a
# user would write for the same result (checked identical first), and for
# the numeric main effects and the batch interactions next to the time that
# just allocating and filling integer vectors of the output's size takes.
ns <- asNamespace("tarnwick")
set.seed(1)
n <- 1e6

# Writes integer vectors of the given lengths: the floor for any routine
# that returns them.
write_only <- function(lens) lapply(lens, function(l) integer(l))

# -- numeric main effects ---------------------------------------------------
x <- rnorm(n)
r_numeric <- function(x, ncuts) {
  fin <- x[is.finite(x)]
  cuts <- unique(quantile(fin, seq_len(ncuts) / (ncuts + 1), type = 1, names = FALSE))
  cuts <- cuts[cuts > min(fin)]
  list(cutpoints = cuts, idxs = lapply(cuts, function(cut) which(x >= cut)))
}
for (ncuts in c(20L, 50L)) {
  nat <- ns$.mk_main_numeric_cpp(x, ncuts)
  stopifnot(identical(nat, r_numeric(x, ncuts)))
  lens <- lengths(nat$idxs)
  compare(sprintf("numeric main effects, ncuts = %d (%.1fM rows written)", ncuts, sum(lens) / 1e6),
          native = ns$.mk_main_numeric_cpp(x, ncuts),
          R = r_numeric(x, ncuts),
          write_only = write_only(lens),
          check = FALSE, iterations = 5)
}

# -- factor main effects ----------------------------------------------------
f <- factor(sample(50, n, TRUE))
stopifnot(identical(ns$.mk_main_factor_cpp(f, 50L)$idxs, unname(split(seq_along(f), f))))
compare("factor main effects, 50 levels",
        native = ns$.mk_main_factor_cpp(f, 50L)$idxs,
        R = unname(split(seq_along(f), f)))

# -- pairwise and 3-way interactions ----------------------------------------
cols <- lapply(1:3, function(k) which(runif(n) < 0.5))
compare("pairwise interaction of two columns of ~500k rows",
        native = ns$.inter2_cpp(cols[[1]], cols[[2]]),
        R = intersect(cols[[1]], cols[[2]]))
compare("3-way interaction of three columns of ~500k rows",
        native = ns$.interN_cpp(cols),
        R = Reduce(intersect, cols))

# -- triplets -----------------------------------------------------------------
main <- c(ns$.mk_main_numeric_cpp(x, 20L)$idxs, list(NULL, integer(0)),
          ns$.mk_main_factor_cpp(f, 50L)$idxs)
r_triplets <- function(cols, offset) {
  keep <- lengths(cols) > 0
  list(i = unlist(cols, use.names = FALSE),
       j = rep(offset + seq_len(sum(keep)), lengths(cols)[keep]),
       keep = keep, ncol = sum(keep))
}
compare(sprintf("triplets of %d columns (%.1fM entries)", length(main), sum(lengths(main)) / 1e6),
        native = ns$.add_cols_cpp(main, 3L),
        R = r_triplets(main, 3L))

# -- batch interactions -------------------------------------------------------
# The R way: for every combination, the product of the chosen 0/1 columns,
# kept when not all zero.
r_batch <- function(groups) {
  dense <- lapply(groups, function(g) vapply(g, function(ix) {
    v <- logical(n); v[ix] <- TRUE; v
  }, logical(n)))
  combos <- as.matrix(expand.grid(lapply(groups, seq_along), KEEP.OUT.ATTRS = FALSE))
  cols <- lapply(seq_len(nrow(combos)), function(r) {
    prod <- dense[[1]][, combos[r, 1]]
    for (g in seq_along(groups)[-1]) prod <- prod & dense[[g]][, combos[r, g]]
    which(prod)
  })
  nnz <- lengths(cols)
  list(i = unlist(cols), col_nnz = nnz, selection = unname(combos[nnz > 0, , drop = FALSE]),
       ncol = sum(nnz > 0))
}
batches <- list(
  "2 groups x 20 numeric steps" = lapply(1:2, function(k) ns$.mk_main_numeric_cpp(runif(n), 20L)$idxs),
  "3 groups x 10 numeric steps" = lapply(1:3, function(k) ns$.mk_main_numeric_cpp(runif(n), 10L)$idxs),
  "20 numeric steps x 20 factor levels" = list(ns$.mk_main_numeric_cpp(runif(n), 20L)$idxs,
                                               ns$.mk_main_factor_cpp(sample(20L, n, TRUE), 20L)$idxs),
  "10 numeric steps x 10 x 10 factor levels" = list(ns$.mk_main_numeric_cpp(runif(n), 10L)$idxs,
                                                    ns$.mk_main_factor_cpp(sample(10L, n, TRUE), 10L)$idxs,
                                                    ns$.mk_main_factor_cpp(sample(10L, n, TRUE), 10L)$idxs)
)
for (nm in names(batches)) {
  groups <- batches[[nm]]
  nat <- ns$.inter_cols_batch_cpp(groups, 0L)
  stopifnot(identical(nat, r_batch(groups)))
  compare(sprintf("batch, %s (%.1fM rows written)", nm, length(nat$i) / 1e6),
          native = ns$.inter_cols_batch_cpp(groups, 0L),
          R = r_batch(groups),
          write_only = write_only(length(nat$i)),
          check = FALSE, iterations = 2)
  rm(nat); invisible(gc())
}
