# The R layer against its native routines: person_period() and the design_*()
# functions at about 10^6 person-period rows, each beside the bare native call
# on the same (already prepared) inputs. The ratio is what the R layer costs:
# argument checks, interval lookup, grouping and building the result.
# survival::survSplit() and a data.table split are the R a user would write
# instead of person_period().
suppressPackageStartupMessages({
  library(data.table)
  library(survival)
})

# ---- individual person-period rows: 138 400 subjects, yearly grid ---------
set.seed(10)
n <- 138400L
breaks <- 0:10
time <- pmin(rexp(n, 0.1), 10)
status <- ifelse(time >= 10, 0L, sample(0:2, n, replace = TRUE, prob = c(0.4, 0.3, 0.3)))
q <- pmax(findInterval(time, breaks, left.open = TRUE), 1L)
tij <- time - breaks[q]
ones <- rep(1, n)
pp <- person_period(time, status, breaks)
cat(sprintf("\nindividual: %d subjects -> %d rows, 2 causes\n", n, nrow(pp)))

native_ind <- function() tarnwick:::.expand_terminal_grouped_cpp(seq_len(n), q, tij,
                                                                 as.numeric(status > 0), ones,
                                                                 diff(breaks))
native_ind_2 <- function() lapply(1:2, function(j)
  tarnwick:::.expand_terminal_grouped_cpp(seq_len(n), q, tij, as.numeric(status == j), ones,
                                          diff(breaks)))
split_survsplit <- function() {
  d <- data.frame(id = seq_len(n), time = time, status = status)
  survSplit(Surv(time, status) ~ ., data = d, cut = breaks[-c(1, length(breaks))],
            episode = "interval")
}
split_dt <- function() {
  d <- data.table(id = seq_len(n), q = q, tij = tij, status = status)
  out <- d[rep(seq_len(n), q)]
  out[, interval := rowid(id)]
  out[, exposure := fifelse(interval == q, tij, 1)]
  out[, `:=`(event_1 = as.numeric(interval == q & status == 1L),
             event_2 = as.numeric(interval == q & status == 2L))]
  out
}
stopifnot(nrow(split_dt()) == nrow(pp), all.equal(split_dt()$exposure, pp$exposure))

compare("person_period, individual, 2 causes (~10^6 rows)",
        person_period = person_period(time, status, breaks),
        native_one_call = native_ind(),
        native_per_cause = native_ind_2(),
        data.table = split_dt(),
        survSplit = split_survsplit(),
        check = FALSE, iterations = 10)

# The same two without the iterations in which R collected garbage: what each
# costs itself, apart from collections that the results of earlier iterations
# trigger.
gc_free <- bench::mark(person_period = person_period(time, status, breaks),
                       native_one_call = native_ind(), J1_person_period =
                         person_period(time, status > 0, breaks),
                       check = FALSE, iterations = 30, filter_gc = TRUE)
cat("\n-- the same, iterations without garbage collection --\n")
print(data.frame(expression = as.character(gc_free$expression),
                 min_ms = round(as.numeric(gc_free$min) * 1e3, 2),
                 median_ms = round(as.numeric(gc_free$median) * 1e3, 2),
                 n_itr = gc_free$n_itr), row.names = FALSE)

# ---- grouped: 10^6 records, 2 grouping variables, K = 20 ------------------
set.seed(11)
n2 <- 1e6L
breaks2 <- seq(0, 20, by = 1)
time2 <- round(runif(n2, 0, 20), 2)
status2 <- sample(0:2, n2, replace = TRUE, prob = c(0.6, 0.2, 0.2))
grp <- data.frame(region = factor(sample(sprintf("r%03d", 1:500), n2, replace = TRUE)),
                  age = sample(20:119, n2, replace = TRUE))
key <- (as.integer(grp$region) - 1L) * 100L + (grp$age - 19L)
ord <- order(key)
gid2 <- cumsum(c(TRUE, diff(key[ord]) != 0L))
q2 <- pmax(findInterval(time2, breaks2, left.open = TRUE), 1L)
tij2 <- time2 - breaks2[q2]
pg <- person_period(time2, status2, breaks2, group = grp)
cat(sprintf("\ngrouped: %d records, %d groups -> %d rows, 2 causes\n", n2, max(gid2), nrow(pg)))
native_grp <- function() tarnwick:::.expand_terminal_grouped_cpp(gid2, q2[ord], tij2[ord],
                                                                 as.numeric(status2[ord] > 0),
                                                                 rep(1, n2), diff(breaks2))
compare("person_period, grouped by a factor and an integer, 2 causes",
        person_period = person_period(time2, status2, breaks2, group = grp),
        native_one_call = native_grp(),
        check = FALSE, iterations = 5)

# ---- design columns on 10^6 rows ------------------------------------------
set.seed(12)
m <- 1e6L
x <- round(rnorm(m, 60, 10), 1)
f <- factor(sample(sprintf("l%02d", 1:20), m, replace = TRUE))
compare("design_numeric, 10^6 rows, 10 cuts",
        design_numeric = design_numeric(x, ncuts = 10)$idxs,
        native = tarnwick:::.mk_main_numeric_cpp(x, 10L)$idxs,
        iterations = 10)
compare("design_factor, 10^6 rows, 20 levels",
        design_factor = design_factor(f)$idxs,
        native = tarnwick:::.mk_main_factor_cpp(f, 20L)$idxs,
        iterations = 10)
xa <- x; xa[sample(m, m / 100)] <- NA
compare("design_numeric, 1 % missing, na = \"column\"",
        design_numeric = design_numeric(xa, ncuts = 10, na = "column")$idxs[1:10],
        native = tarnwick:::.mk_main_numeric_cpp(xa, 10L)$idxs,
        iterations = 10)
