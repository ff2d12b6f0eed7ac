# What chunking costs: pch_tabulate_chunks() under the sequential plan
# against pch_tabulate() of the same data in one piece, for one chunk of
# 300,000 subjects and for three chunks, in one process. The difference is
# the chunked path's own cost: a future per chunk, the reading and id
# summaries of each chunk, the fixed cost of each pch_tabulate() call and
# the combining of the chunks' tables.
#
# Goals: one chunk at most 1.2 times pch_tabulate() on the same data, three
# chunks at most 1.3 times. Three chunks are timed two ways: three chunks of
# 300,000 against the 900,000 bound, and the 300,000 split in three chunks
# of 100,000 (where a fixed cost per chunk weighs three times as much).
#
# Data like one chunk of the register in inst/examples/register-scale.R:
# integer ids in order, age in steps at three cut points, sex, region of 4
# levels, two causes, yearly intervals over ten years, 10 folds. Apart, one
# chunk in random order with ids held in doubles and with ids as text: the
# chunked path summarises each chunk's ids for its check that no subject is
# in two chunks, at a cost that depends on their kind and order.
register_chunk <- function(n, from = 0L, seed = 1L) {
  set.seed(seed)
  data.frame(id = as.integer(from + seq_len(n)), age = round(runif(n, 40, 80), 2),
             sex = factor(sample(c("f", "m"), n, TRUE)),
             region = factor(sample(1:4, n, TRUE), 1:4, c("north", "east", "south", "west")),
             time = pmin(ceiling(rexp(n, 0.12) * 365) / 365, 10),
             event = factor(sample(0:2, n, TRUE, prob = c(0.8, 0.08, 0.12)), 0:2,
                            c("censored", "cancer", "death")))
}
m <- as.integer(Sys.getenv("TARNWICK_CHUNK", "3e5"))
chunks <- lapply(0:2, function(k) register_chunk(m, from = k * m, seed = k + 1L))
d <- chunks[[1L]]
d3 <- do.call(rbind, chunks)
thirds <- unname(split(d, (d$id - 1L) %/% ceiling(m / 3)))
setup <- pch_setup(survival::Surv(time, event) ~ 1, d[1:2e5, ], id = "id", breaks = 0:10,
                   learners = list(main = ~ intervals() + steps(age, 3) + sex,
                                   rich = ~ intervals() + steps(age, 3) + sex + region +
                                     steps(age, 3):sex))
oplan <- future::plan(future::sequential)

# the chunked tables are the one-piece tables (follow-up in days: the sums
# of exposure differ from the one-piece ones by rounding at most)
bare <- function(tab) {
  attr(tab, "chunks") <- NULL
  tab
}
same <- function(a, b) isTRUE(all.equal(bare(a), b, tolerance = 1e-12))
one_piece <- pch_tabulate(setup, d)
one_piece3 <- pch_tabulate(setup, d3)
stopifnot(same(pch_tabulate_chunks(setup, list(d)), one_piece),
          same(pch_tabulate_chunks(setup, thirds), one_piece),
          same(pch_tabulate_chunks(setup, chunks), one_piece3))

cat(sprintf("load before: %s\n", trimws(system("uptime", intern = TRUE))))
bm1 <- eval(bquote(compare(sprintf("One chunk of %s subjects against pch_tabulate()", format(m, big.mark = ",")),
  pch_tabulate = pch_tabulate(.(setup), .(d)),
  chunks_1 = pch_tabulate_chunks(.(setup), list(.(d))),
  chunks_3_thirds = pch_tabulate_chunks(.(setup), .(thirds)),
  check = FALSE, iterations = 15)))
bm3 <- eval(bquote(compare(sprintf("Three chunks of %s subjects against pch_tabulate() of the %s",
                                   format(m, big.mark = ","), format(3 * m, big.mark = ",", scientific = FALSE)),
  pch_tabulate = pch_tabulate(.(setup), .(d3)),
  chunks_3 = pch_tabulate_chunks(.(setup), .(chunks)),
  check = FALSE, iterations = 8)))
# ids of other kinds, rows in random order: whole numbers held in doubles,
# and text
shuffled <- transform(d[sample(m), ], id = as.double(id))
text <- transform(shuffled, id = sprintf("R%08d", id))
setup_text <- pch_setup(survival::Surv(time, event) ~ 1, text[1:2e5, ], id = "id", breaks = 0:10,
                        learners = setup$learners)
stopifnot(same(pch_tabulate_chunks(setup, list(shuffled)), pch_tabulate(setup, shuffled)),
          same(pch_tabulate_chunks(setup_text, list(text)), pch_tabulate(setup_text, text)))
bm_ids <- eval(bquote(compare("One chunk in random order: ids as doubles, ids as text",
  pch_tabulate_double = pch_tabulate(.(setup), .(shuffled)),
  chunks_1_double = pch_tabulate_chunks(.(setup), list(.(shuffled))),
  pch_tabulate_text = pch_tabulate(.(setup_text), .(text)),
  chunks_1_text = pch_tabulate_chunks(.(setup_text), list(.(text))),
  check = FALSE, iterations = 3)))
cat(sprintf("load after: %s\n", trimws(system("uptime", intern = TRUE))))

ratio <- function(bm, what) {
  med <- as.numeric(bm$median); best <- as.numeric(bm$min); cpu <- bm$cpu_min
  j <- match(what, attr(bm, "labels"))
  sprintf("%.2f (medians), %.2f (fastest runs), %.2f (least CPU time)",
          med[j] / med[1], best[j] / best[1], cpu[j] / cpu[1])
}
cat(sprintf("   one chunk / pch_tabulate(): %s; goal <= 1.2\n", ratio(bm1, "chunks_1")))
cat(sprintf("   three chunks of %s / pch_tabulate(): %s; goal <= 1.3\n",
            format(m, big.mark = ","), ratio(bm3, "chunks_3")))
cat(sprintf("   the %s in three chunks / pch_tabulate(): %s\n",
            format(m, big.mark = ","), ratio(bm1, "chunks_3_thirds")))
ratio2 <- function(bm, a, b) {
  ex <- attr(bm, "labels")
  med <- setNames(as.numeric(bm$median), ex); cpu <- setNames(bm$cpu_min, ex)
  sprintf("%.2f (medians), %.2f (least CPU time)", med[b] / med[a], cpu[b] / cpu[a])
}
cat(sprintf("   one chunk / pch_tabulate(), ids as doubles in random order: %s\n",
            ratio2(bm_ids, "pch_tabulate_double", "chunks_1_double")))
cat(sprintf("   one chunk / pch_tabulate(), ids as text in random order: %s\n",
            ratio2(bm_ids, "pch_tabulate_text", "chunks_1_text")))
future::plan(oplan)
