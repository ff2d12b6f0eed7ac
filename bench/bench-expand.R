# Person-period expansion: 10^6 grouped records, 10^5 groups, K = 20
# intervals, against the R formulations a user would write (data.table,
# collapse and vectorised base R) and against two compiled loops: the floor,
# which reads the inputs once and writes five vectors of the result's length,
# and one pass of the group computation alone (no checks, no result), which
# any implementation must make at least once. Times in quarter units and whole
# weights keep every sum exact, so all versions must agree bit for bit.
suppressPackageStartupMessages({
  library(data.table)
  library(collapse)
})

set.seed(1)
n <- 1e6; G <- 1e5; K <- 20L
gid <- sort(sample.int(3L * G, G))[sort(sample.int(G, n, replace = TRUE))]
node_ix <- sample.int(K, n, replace = TRUE)
tij <- sample(0:8, n, replace = TRUE) / 4
deltaij <- as.double(rbinom(n, 1, 0.2))
N <- as.double(sample(1:3, n, replace = TRUE))
widths <- rep(c(0.5, 1, 2, 4), length.out = K)

native <- function() tarnwick:::.expand_terminal_grouped_cpp(gid, node_ix, tij, deltaij, N, widths)
# fractional weights: every group takes the full group computation when counting
N_frac <- N + 0.5
native_frac <- function()
  tarnwick:::.expand_terminal_grouped_cpp(gid, node_ix, tij, deltaij, N_frac, widths)

# The last steps shared by the R formulations, from the sums T, D, W on the
# full group x interval grid (cell (g - 1) K + q): the subjects at risk after
# interval q are the group's total weight minus its running sum.
from_grid <- function(ug, T, D, W) {
  ng <- length(ug)
  g <- rep.int(seq_len(ng), rep.int(K, ng))
  Y <- fsum(W, g, TRA = "replace_fill") - fcumsum(W, g)
  E <- T
  nz <- which(Y != 0)
  E[nz] <- rep.int(widths, ng)[nz] * Y[nz] + T[nz]
  keep <- which(D != 0 | W != 0 | E != 0)
  list(gid = ug[(keep - 1L) %/% K + 1L], node_ix = (keep - 1L) %% K + 1L,
       deltaij = D[keep], tij = E[keep], N_terminal = W[keep])
}

# data.table: sums by (group, interval), scattered onto the grid; collapse
# for the grouped running sums.
with_data_table <- function() {
  x <- data.table(gid, node_ix, tij, deltaij, N)
  a <- x[, .(T = sum(tij), D = sum(deltaij), W = sum(N)), keyby = .(gid, node_ix)]
  ug <- unique(a$gid)
  cell <- (match(a$gid, ug) - 1L) * K + a$node_ix
  T <- D <- W <- numeric(length(ug) * K)
  T[cell] <- a$T; D[cell] <- a$D; W[cell] <- a$W
  from_grid(ug, T, D, W)
}

# collapse throughout: run ids of gid, one grouped fsum by cell.
with_collapse <- function() {
  grp <- unattrib(groupid(gid))
  ug <- gid[!duplicated(grp)]
  cell <- (grp - 1L) * K + node_ix
  gc <- GRP(cell, sort = FALSE)
  s <- fsum(list(tij, deltaij, N), gc, use.g.names = FALSE)
  at <- gc$groups[[1]]
  T <- D <- W <- numeric(length(ug) * K)
  T[at] <- s[[1]]; D[at] <- s[[2]]; W[at] <- s[[3]]
  from_grid(ug, T, D, W)
}

# base R: one cell per (group, interval), filled by rowsum.
with_base_r <- function() {
  grp <- cumsum(c(TRUE, diff(gid) != 0L))
  ng <- grp[length(grp)]
  cell <- (grp - 1L) * K + node_ix
  s <- rowsum(cbind(tij, deltaij, N), cell)
  at <- as.integer(rownames(s))
  T <- D <- W <- numeric(ng * K)
  T[at] <- s[, 1]; D[at] <- s[, 2]; W[at] <- s[, 3]
  cs <- cumsum(W)
  Y <- rep(cs[seq(K, length(cs), by = K)], each = K) - cs
  E <- ifelse(Y != 0, rep(widths, ng) * Y + T, T)
  keep <- D != 0 | W != 0 | E != 0
  list(gid = rep(gid[!duplicated(gid)], each = K)[keep], node_ix = rep(seq_len(K), ng)[keep],
       deltaij = D[keep], tij = E[keep], N_terminal = W[keep])
}

Rcpp::cppFunction('
List floor_expand(IntegerVector gid, IntegerVector node_ix, NumericVector tij,
                  NumericVector deltaij, NumericVector N, R_xlen_t m) {
  const R_xlen_t n = gid.size();
  const int* g = gid.begin(); const int* k = node_ix.begin();
  const double* t = tij.begin(); const double* d = deltaij.begin(); const double* w = N.begin();
  unsigned acc = 0;
  double s = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    acc ^= (unsigned)g[i] ^ (unsigned)k[i];
    s += t[i] + d[i] + w[i];
  }
  IntegerVector og(no_init(m)), oq(no_init(m));
  NumericVector od(no_init(m)), ot(no_init(m)), ow(no_init(m));
  int* pg = og.begin(); int* pq = oq.begin();
  double* pd = od.begin(); double* pt = ot.begin(); double* pw = ow.begin();
  for (R_xlen_t r = 0; r < m; ++r) {
    pg[r] = (int)acc; pq[r] = (int)r; pd[r] = s; pt[r] = s; pw[r] = s;
  }
  return List::create(og, oq, od, ot, ow);
}')

# One pass of the group computation (sums per interval, at-risk sweep, count
# of the reported intervals), without checks and without a result.
Rcpp::cppFunction(includes = "#include <vector>\n#include <algorithm>", '
double group_sweep(IntegerVector gid, IntegerVector node_ix, NumericVector tij,
                   NumericVector deltaij, NumericVector N, NumericVector widths) {
  const R_xlen_t n = gid.size(), K = widths.size();
  const int* g = gid.begin(); const int* k = node_ix.begin();
  const double* t = tij.begin(); const double* d = deltaij.begin(); const double* w = N.begin();
  const double* wd = widths.begin();
  std::vector<double> T(K), D(K), W(K), Dl(K);
  double m = 0;
  for (R_xlen_t i = 0; i < n;) {
    const int gi = g[i];
    std::fill(T.begin(), T.end(), 0.0); std::fill(D.begin(), D.end(), 0.0);
    std::fill(W.begin(), W.end(), 0.0); std::fill(Dl.begin(), Dl.end(), 0.0);
    double d0 = 0.0;
    do {
      const int q = k[i] - 1;
      T[q] += t[i]; D[q] += d[i]; W[q] += w[i];
      if (q >= 1 && w[i] != 0) { d0 += w[i]; Dl[q] -= w[i]; }
    } while (++i < n && g[i] == gi);
    Dl[0] = d0;
    double Y = 0.0;
    for (R_xlen_t q = 0; q < K; ++q) {
      Y += Dl[q];
      const double E = Y != 0 ? wd[q] * Y + T[q] : T[q];
      m += (D[q] != 0) | (W[q] != 0) | (E != 0);
    }
  }
  return m;
}')

ref <- native()
m <- length(ref$gid)
stopifnot(identical(with_data_table(), ref), identical(with_collapse(), ref),
          identical(with_base_r(), ref), group_sweep(gid, node_ix, tij, deltaij, N, widths) == m)
cat(sprintf("records %d, groups %d, K %d, result rows %d\n",
            length(gid), length(unique(gid)), K, m))

# compare() evaluates its expressions in its own frame: the functions go in
# as objects, so the calls do not depend on where this script runs.
bm <- eval(bquote(compare("expand_terminal_grouped_cpp, 1e6 records, 1e5 groups, K = 20",
                    native = .(native)(), native_fractional_N = .(native_frac)(),
                    floor = .(floor_expand)(gid, node_ix, tij, deltaij, N, m),
                    group_sweep_once = .(group_sweep)(gid, node_ix, tij, deltaij, N, widths),
                    data.table = .(with_data_table)(), collapse = .(with_collapse)(),
                    base_R = .(with_base_r)(), check = FALSE, iterations = 15)))
report_ratios(bm, "native", "floor", c("data.table", "collapse", "base_R"))
