# Person-period expansion: 10^6 grouped records, 10^5 groups, K = 20
# intervals, against the R formulations a user would write (data.table and
# vectorised base R). Times in quarter units and whole weights keep every sum
# exact, so all versions must agree bit for bit.
suppressPackageStartupMessages(library(data.table))

set.seed(1)
n <- 1e6; G <- 1e5; K <- 20L
gid <- sort(sample.int(3L * G, G))[sort(sample.int(G, n, replace = TRUE))]
node_ix <- sample.int(K, n, replace = TRUE)
tij <- sample(0:8, n, replace = TRUE) / 4
deltaij <- as.double(rbinom(n, 1, 0.2))
N <- as.double(sample(1:3, n, replace = TRUE))
widths <- rep(c(0.5, 1, 2, 4), length.out = K)

native <- function() tarnwick:::.expand_terminal_grouped_cpp(gid, node_ix, tij, deltaij, N, widths)

# data.table: sums per (group, interval) on the full grid; the subjects at risk
# after interval q are the group's total weight minus its running sum.
with_data_table <- function() {
  x <- data.table(gid, node_ix, tij, deltaij, N)
  a <- x[, .(T = sum(tij), D = sum(deltaij), W = sum(N)), keyby = .(gid, node_ix)]
  g <- CJ(gid = unique(gid), node_ix = seq_len(K))
  g[, c("T", "D", "W") := 0]
  g[a, c("T", "D", "W") := .(i.T, i.D, i.W), on = .(gid, node_ix)]
  cs <- cumsum(g$W)
  ends <- cs[seq(K, length(cs), by = K)]
  g[, Y := rep(ends, each = K) - cs]
  g[, E := fifelse(Y != 0, widths[node_ix] * Y + T, T)]
  g <- g[D != 0 | W != 0 | E != 0]
  list(gid = g$gid, node_ix = g$node_ix, deltaij = g$D, tij = g$E, N_terminal = g$W)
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

ref <- native()
stopifnot(identical(with_data_table(), ref), identical(with_base_r(), ref))
cat(sprintf("records %d, groups %d, K %d, result rows %d\n",
            length(gid), length(unique(gid)), K, length(ref$gid)))

# compare() evaluates its expressions in its own frame: the functions go in
# as objects, so the calls do not depend on where this script runs.
eval(bquote(compare("expand_terminal_grouped_cpp, 1e6 records, 1e5 groups, K = 20",
                    native = .(native)(), data.table = .(with_data_table)(),
                    base_R = .(with_base_r)(), iterations = 5)))
