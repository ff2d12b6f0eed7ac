# The design routines of two builds side by side in one process, on the
# workloads of bench/bench-design.R: the installed package ("new") and the
# shared library of another build ("old"), loaded under its own path. Both
# are called through .Call on their native symbols, next to the floor.
# Results are checked identical first.
#
#   R CMD INSTALL --library=/tmp/old-lib <old checkout>
#   OLD_SO=/tmp/old-lib/tarnwick/libs/tarnwick.so Rscript bench/compare-builds.R [pattern]
#
# The optional pattern picks workloads by title ("intersection", "batch").
# Not part of `make bench`.
source("bench/common.R")
args <- commandArgs(trailingOnly = TRUE)
only <- if (length(args)) args[1] else ""
want <- function(title) !nzchar(only) || grepl(only, title)
old_so <- Sys.getenv("OLD_SO")
if (!nzchar(old_so)) stop("set OLD_SO to the shared library of the other build")
# a copy under another file name: R keys loaded libraries by their name
old_copy <- file.path(tempdir(), "tarnwick_old.so")
invisible(file.copy(old_so, old_copy, overwrite = TRUE))
dll_old <- dyn.load(old_copy, local = TRUE, now = TRUE)
dll_new <- getLoadedDLLs()[["tarnwick"]]
routines <- c("inter2_cpp", "interN_cpp", "mk_main_numeric_cpp", "mk_main_factor_cpp",
              "add_cols_cpp", "inter_cols_batch_cpp")
symbols <- function(dll) setNames(lapply(routines, function(r)
  getNativeSymbolInfo(paste0("_tarnwick_", r), dll)$address), routines)
O <- symbols(dll_old)
N <- symbols(dll_new)
Rcpp::sourceCpp("bench/design-floor.cpp")

set.seed(1)
n <- 1e6
same <- function(r, ...) {
  res <- .Call(N[[r]], ...)
  stopifnot(identical(res, .Call(O[[r]], ...)))
  res
}
lookup_in <- function(x, y) {
  lk <- logical(n)
  lk[y] <- TRUE
  x[lk[x]]
}

a <- which(runif(n) < 0.5)
b <- which(runif(n) < 0.25)
nat <- same("inter2_cpp", a, b)
title <- "pairwise intersection, 500k and 250k rows"
if (want(title)) {
  bm <- compare(title, old = .Call(O$inter2_cpp, a, b), new = .Call(N$inter2_cpp, a, b),
                `R logical lookup` = lookup_in(a, b), floor = floor_write(list(a, b), length(nat)),
                check = FALSE, iterations = 300)
  report_ratios(bm, "old", "floor", "R logical lookup")
  report_ratios(bm, "new", "floor", "R logical lookup")
}

cols <- list(a, b, which(runif(n) < 0.5))
nat <- same("interN_cpp", cols)
title <- "3-way intersection, 500k, 250k and 500k rows"
if (want(title)) {
  bm <- compare(title, old = .Call(O$interN_cpp, cols), new = .Call(N$interN_cpp, cols),
                `R logical lookup` = Reduce(lookup_in, cols), floor = floor_write(cols, length(nat)),
                check = FALSE, iterations = 200)
  report_ratios(bm, "old", "floor", "R logical lookup")
  report_ratios(bm, "new", "floor", "R logical lookup")
}

x <- rnorm(n)
x[sample(n, n / 100)] <- NA
lens <- lengths(same("mk_main_numeric_cpp", x, 20L)$idxs)
title <- "numeric main effects, 20 cuts, 1% NA"
if (want(title))
  compare(title, old = .Call(O$mk_main_numeric_cpp, x, 20L),
          new = .Call(N$mk_main_numeric_cpp, x, 20L), floor = floor_write(x, lens),
          check = FALSE, iterations = 40)

f <- factor(sample(50, n, TRUE))
lens <- lengths(same("mk_main_factor_cpp", f, 50L)$idxs)
title <- "factor main effects, 50 levels"
if (want(title))
  compare(title, old = .Call(O$mk_main_factor_cpp, f, 50L),
          new = .Call(N$mk_main_factor_cpp, f, 50L), floor = floor_write(f, lens),
          check = FALSE, iterations = 200)

main <- c(.Call(N$mk_main_numeric_cpp, x, 20L)$idxs, list(NULL, integer(0)),
          .Call(N$mk_main_factor_cpp, f, 50L)$idxs)
nt <- length(same("add_cols_cpp", main, 3L)$i)
title <- "triplets of 72 columns"
if (want(title))
  compare(title, old = .Call(O$add_cols_cpp, main, 3L), new = .Call(N$add_cols_cpp, main, 3L),
          floor = floor_write(main, rep(nt, 2)), check = FALSE, iterations = 20)

groups <- list(.Call(N$mk_main_numeric_cpp, runif(n), 20L)$idxs,
               .Call(N$mk_main_factor_cpp, sample(20L, n, TRUE), 20L)$idxs)
nat <- same("inter_cols_batch_cpp", groups, 0L)
by_merge <- groups
by_merge[[1]][[1]] <- as.double(by_merge[[1]][[1]])
stopifnot(identical(nat, same("inter_cols_batch_cpp", by_merge, 0L)))
title <- "batch, 20 nested steps x 20 factor levels, by row"
if (want(title))
  compare(title, old = .Call(O$inter_cols_batch_cpp, groups, 0L),
          new = .Call(N$inter_cols_batch_cpp, groups, 0L),
          floor = floor_write(groups, c(length(nat$i), nat$ncol, 2L * nat$ncol)),
          check = FALSE, iterations = 20)
title <- "batch, the same input through the merge fold"
if (want(title))
  compare(title, old = .Call(O$inter_cols_batch_cpp, by_merge, 0L),
          new = .Call(N$inter_cols_batch_cpp, by_merge, 0L), check = FALSE, iterations = 6)
