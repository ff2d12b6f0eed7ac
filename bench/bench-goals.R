# The register's speed goals measured side by side in one R process:
#
#   1. tabulation: pch_tabulate() of 10^6 subjects against the best of base
#      R, data.table and collapse for the same table (goal: best R / package
#      >= 3), and against its floor;
#   2. learner choice: pch_fit() with 5 learners, 3 causes and 10 folds, in
#      units of one cold glm.fit() per learner and cause (goal <= 3);
#   3. held-out scoring: pch_score(fit, d, times, cv = TRUE, se = FALSE)
#      against the fit (goal <= 0.5; the goal is about the risks and their
#      scores, not their standard errors);
#   4. fold hashing: pch_folds() of 10^6 ids, integers, whole-number doubles
#      and strings (goal: under 0.05 s), against its floor and the best R.
#
#   Rscript bench/bench-goals.R [rounds]   (or make bench ONLY=goals)
#
# The data, competitors and floors are those of bench/bench-tabulate.R,
# bench/bench-learners.R and bench/bench-folds.R: each of these scripts is
# run in an environment of its own with its timing calls made inert, so that
# it builds its data, its R versions and its compiled loops and checks that
# they agree, and this script takes them from there. The expressions then
# run in rounds, one call of each a round (each round a bench::mark() of
# all of them, one iteration each, in an order turned by one place a round;
# the user's warm-started glm.fit(), at six fits' cost, in every fourth
# round), so that a change of load on the shared cores falls on all of them
# alike. Reported: the least thread CPU time of each expression over the
# rounds and its median wall time, and the ratios and goals by both.
#
# All the measures share one heap: the learners' table, fits and 10^5
# string ids stay alive while the tabulation and the hashes run, as they
# would in a user's session, and a collection costs more than in the
# scripts run alone (each of pch_tabulate()'s calls sets off about one).
if (!exists("compare")) source("bench/common.R")
args <- commandArgs(trailingOnly = TRUE)
# (under bench/run.R the first argument is the script filter)
rounds <- suppressWarnings(as.integer(args[1]))
if (is.na(rounds)) rounds <- 10L
loadavg <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3])
started <- Sys.time()
load_start <- loadavg()

# Runs a benchmark script for its pieces: compare() and report_ratios() do
# nothing, the script sees no command-line arguments (so it takes its
# defaults), and its printed checks go to the output under its name.
pieces <- function(file) {
  env <- new.env(parent = globalenv())
  env$compare <- function(...) invisible(NULL)
  env$report_ratios <- function(...) invisible(NULL)
  env$commandArgs <- function(...) character()
  cat("\n-- pieces of", file, "--\n")
  sys.source(file, envir = env)
  env
}
tb <- pieces("bench/bench-tabulate.R")
ln <- pieces("bench/bench-learners.R")
fd <- pieces("bench/bench-folds.R")

# bench-folds.R leaves its 10^6 string ids alive; R's string cache is walked
# by every garbage collection, which would charge the other measures for
# them. They are made again in each round just before the string hashes and
# dropped after them.
rm("x", "ids_chr", envir = fd)
invisible(gc(full = TRUE))
make_chr <- function() sprintf("S%09d", fd$ids_int)

# pch_tabulate() with the folds given, as in bench-tabulate.R: the stand-in
# for pch_folds() is put in the namespace for the call only, since
# pch_score() hashes the ids of its own data through the same function.
real_hash <- get("pch_folds", asNamespace("tarnwick"))
tab_given <- function() {
  utils::assignInNamespace("pch_folds", tb$given_folds, "tarnwick")
  on.exit(utils::assignInNamespace("pch_folds", real_hash, "tarnwick"))
  pch_tabulate(tb$setup, tb$d)
}
stopifnot(identical(tab_given()$rows, tb$ref),
          identical(get("pch_folds", asNamespace("tarnwick")), real_hash))

# The numeric fold cases are checked here (bench-folds.R checks them in its
# timing call); the strings were checked by the script.
fold_cases <- list(int = fd$ids_int, dbl = fd$ids_dbl, big = fd$ids_big)
for (x in fold_cases)
  stopifnot(identical(pch_folds(x, fd$nfold, fd$seed), fd$floor_folds_r(x)),
            identical(pch_folds(x, fd$nfold, fd$seed), fd$col_folds_whole(x)),
            identical(pch_folds(x, fd$nfold, fd$seed), fd$r_folds_whole(x)))

# The expressions, by measure. The string cases come last in every round,
# after their ids are made; the others turn.
fold_exprs <- function(case) {
  x <- bquote(fold_cases[[.(case)]])
  setNames(list(bquote(pch_folds(.(x), fd$nfold, fd$seed)), bquote(fd$floor_folds_r(.(x))),
                bquote(fd$col_folds_whole(.(x))), bquote(fd$r_folds_whole(.(x)))),
           paste0("folds_", case, c("_package", "_floor", "_collapse", "_base_R")))
}
exprs <- c(
  list(tab_package = quote(tab_given()),
       tab_floor = quote(tb$floor_tabulate(tb$d$time, tb$d$event, tb$d$age, tb$d$sex, tb$d$region,
                                           tb$fold, tb$m)),
       tab_compiled = quote(tb$compiled_tabulate(tb$d$time, tb$d$event, tb$d$age, tb$d$sex,
                                                 tb$d$region, tb$fold, tb$breaks, tb$cuts,
                                                 tb$nfold)),
       tab_base_R = quote(tb$r_base()), tab_data.table = quote(tb$r_data_table()),
       tab_collapse = quote(tb$r_collapse()),
       fit = quote(pch_fit(ln$tab)), cold_glm_each = quote(ln$cold_glm()),
       score_cv = quote(ln$score_cv())),
  unlist(lapply(names(fold_cases), fold_exprs), recursive = FALSE))
# The user's learner choice with warm-started glm.fit() (bench-learners.R)
# takes some six times the package's fit: it runs in every fourth round.
warm_exprs <- list(warm_glm_user = quote(ln$warm_glm()))
chr_exprs <- list(folds_chr_package = quote(pch_folds(ids_chr, fd$nfold, fd$seed)),
                  folds_chr_floor = quote(fd$floor_folds_r(ids_chr)),
                  folds_chr_base_R = quote(fd$r_folds_text(ids_chr)))

# Thread CPU time of every run, written from inside the timed expression.
cpu <- new.env()
for (nm in c(names(exprs), names(warm_exprs), names(chr_exprs))) cpu[[nm]] <- numeric()
note <- function(name, t) cpu[[name]] <- c(cpu[[name]], t)
with_cpu <- function(name, e)
  bquote({ .t0 <- thread_cpu_seconds(); .(e); note(.(name), thread_cpu_seconds() - .t0) })

run_round <- function(ex, env) {
  bm <- bench::mark(exprs = Map(with_cpu, names(ex), ex), env = env, iterations = 1,
                    check = FALSE, memory = FALSE, filter_gc = FALSE)
  data.frame(expression = names(ex), wall = as.numeric(bm$median),
             gc = vapply(bm$gc, function(g) sum(unlist(g)), 0))
}

cat(sprintf("\n-- %d rounds of %d expressions --\n", rounds,
            length(exprs) + length(warm_exprs) + length(chr_exprs)))
loads <- matrix(NA_real_, rounds, 3)
walls <- list()
for (r in seq_len(rounds)) {
  loads[r, ] <- loadavg()
  turn <- (seq_along(exprs) + r - 2L) %% length(exprs) + 1L
  ex <- if (r %% 4L == 1L) c(exprs, warm_exprs)[c(turn, length(exprs) + 1L)] else exprs[turn]
  walls[[length(walls) + 1L]] <- run_round(ex, environment())
  ids_chr <- make_chr()
  walls[[length(walls) + 1L]] <- run_round(chr_exprs, environment())
  rm(ids_chr)
  invisible(gc(full = TRUE))
  cat(sprintf("round %d of %d done, load average %.2f\n", r, rounds, loads[r, 1]))
}
finished <- Sys.time()
load_end <- loadavg()
walls <- do.call(rbind, walls)
names_all <- c(names(exprs), names(warm_exprs), names(chr_exprs))
res <- data.frame(expression = names_all,
                  cpu_min = vapply(names_all, function(nm) min(cpu[[nm]]), 0),
                  wall_median = vapply(names_all, function(nm)
                    median(walls$wall[walls$expression == nm]), 0),
                  gc_per_run = vapply(names_all, function(nm)
                    mean(walls$gc[walls$expression == nm]), 0),
                  row.names = NULL)
cat("\n-- every expression: least thread CPU and median wall time over the rounds --\n")
print(transform(res, cpu_min_ms = round(cpu_min * 1e3, 1), wall_median_ms = round(wall_median * 1e3, 1),
                gc_per_run = round(gc_per_run, 1))[, c("expression", "cpu_min_ms", "wall_median_ms",
                                                          "gc_per_run")], row.names = FALSE)

# The goals table. Times: least CPU (median wall); ratios and goals from the
# least CPU times and, in brackets, from the medians. The least CPU time is
# the run the collector and the other work on the cores disturbed least; the
# median carries the garbage collections of a typical run.
C <- setNames(res$cpu_min, res$expression)
W <- setNames(res$wall_median, res$expression)
fmt_t <- function(s) if (s >= 1) sprintf("%.2f s", s) else sprintf("%.1f ms", s * 1e3)
fmt_r <- function(x) formatC(x, digits = 3, format = "fg", flag = "#")
cell_t <- function(nm) sprintf("%s (%s)", fmt_t(C[[nm]]), fmt_t(W[[nm]]))
best_of <- function(v) v[which.min(C[v])]
label <- function(nm) gsub("_", " ", sub("^(tab|folds_[a-z]+)_", "", nm))
rows <- list()
# The ratio is min(num) / min(den), so that "best R" is the best by least CPU
# and, in brackets, by medians; `ok` is the goal as a test of a named vector
# of times (C or W), NULL for a ratio without a goal.
add <- function(measure, pkg, ref, num, den, goal = "(none)", ok = NULL)
  rows[[length(rows) + 1L]] <<- data.frame(
    measure = measure, package = cell_t(pkg), reference = cell_t(ref),
    ratio = sprintf("%s (%s)", fmt_r(min(C[num]) / min(C[den])), fmt_r(min(W[num]) / min(W[den]))),
    goal = goal,
    met = if (is.null(ok)) "" else sprintf("%s (%s)", yes_no(ok(C)), yes_no(ok(W))))
yes_no <- function(x) if (x) "yes" else "**no**"

rv <- c("tab_base_R", "tab_data.table", "tab_collapse")
b <- best_of(rv)
add(sprintf("tabulation, 10^6 subjects: best R (%s) / package", label(b)), "tab_package", b,
    rv, "tab_package", "best R / package >= 3", function(v) min(v[rv]) / v[["tab_package"]] >= 3)
add("tabulation: package / floor", "tab_package", "tab_floor", "tab_package", "tab_floor")
add("learner choice (5 learners x 3 causes, 10 folds): pch_fit / one cold glm.fit per learner and cause",
    "fit", "cold_glm_each", "fit", "cold_glm_each", "<= 3",
    function(v) v[["fit"]] / v[["cold_glm_each"]] <= 3)
add("learner choice: user's warm-started glm.fit / pch_fit", "fit", "warm_glm_user",
    "warm_glm_user", "fit")
add("held-out scoring (10^5 subjects, 3 horizons): pch_score(cv = TRUE, se = FALSE) / pch_fit", "score_cv",
    "fit", "score_cv", "fit", "<= 0.5", function(v) v[["score_cv"]] / v[["fit"]] <= 0.5)
kinds <- c(int = "integer ids", dbl = "whole-number double ids < 2^31",
           big = "12-digit whole-number double ids", chr = "string ids")
for (k in names(kinds)) {
  p <- sprintf("folds_%s_package", k)
  f <- sprintf("folds_%s_floor", k)
  add(sprintf("fold hashing, 10^6 %s: package / floor", kinds[[k]]), p, f, p, f,
      "package < 50 ms", function(v) v[[p]] < 0.05)
  rv <- intersect(sprintf("folds_%s_%s", k, c("collapse", "base_R")), names(C))
  b <- best_of(rv)
  add(sprintf("fold hashing, 10^6 %s: best R (%s) / package", kinds[[k]], label(b)), p, b, rv, p)
}
goals <- do.call(rbind, rows)

cat(sprintf("\n-- Speed goals, one run: %s to %s UTC, %d rounds --\n",
            format(started, "%Y-%m-%d %H:%M", tz = "UTC"), format(finished, "%H:%M", tz = "UTC"),
            rounds))
cat(sprintf("load average (1 min) at the rounds: %.2f-%.2f (mean %.2f); at start %s, at end %s\n",
            min(loads[, 1]), max(loads[, 1]), mean(loads[, 1]),
            paste(sprintf("%.2f", load_start), collapse = " "),
            paste(sprintf("%.2f", load_end), collapse = " ")))
cat("times: least thread CPU (median wall); ratios and goals met by least CPU (by medians)\n\n")
cat("| measure | package | reference | ratio | goal | met |\n|---|---|---|---|---|---|\n")
cat(sprintf("| %s | %s | %s | %s | %s | %s |\n", goals$measure, goals$package, goals$reference,
            goals$ratio, goals$goal, goals$met), sep = "")
cat(sprintf("\nwhole script: %.0f s\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))
