# A register of simulated subjects, far too many to hold as person-period
# rows, fitted chunk by chunk on `future` workers.
#
# Subjects are drawn chunk by chunk on the workers, from a seed and a known
# piecewise-constant competing-risks model (two causes, yearly hazards over
# ten years, steps in age at 50, 60 and 70, sex; region has no effect). Each
# worker tabulates events and exposure by (fold, cell, interval) and keeps a
# running total; the totals are added on the master. Three learners are
# compared by 10-fold cross-validated deviance, the chosen one is refitted,
# and its cumulative incidence is compared with the true one.
#
# Settings (environment variables, or variables set before source()):
#   TARNWICK_SUBJECTS  subjects in all (default 1e7)
#   TARNWICK_CHUNK     subjects per chunk (default 1e6)
#   TARNWICK_WORKERS   worker counts to time, comma-separated (default "1,2")
# Run with `make scale` (SUBJECTS=1e8 WORKERS=1,2 to change them).
suppressPackageStartupMessages({
  library(tarnwick)
  library(future)
})

setting <- function(name, var, default) {
  if (exists(var, inherits = FALSE)) return(get(var))
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
n_subjects <- as.numeric(setting("TARNWICK_SUBJECTS", "scale_subjects", 1e7))
chunk_size <- as.numeric(setting("TARNWICK_CHUNK", "scale_chunk", 1e6))
workers <- as.integer(strsplit(as.character(setting("TARNWICK_WORKERS", "scale_workers", "1,2")),
                               ",")[[1]])
n_chunks <- ceiling(n_subjects / chunk_size)
stopifnot(n_subjects <= .Machine$integer.max)

# ---- the true model -----------------------------------------------------
# Cause-specific hazards per year in the reference cell (female, age < 50),
# multiplied by exp(age step effects + sex effect).
truth <- list(
  breaks = 0:10,
  base = rbind(cancer = c(4, 5, 6, 6, 7, 8, 8, 9, 10, 11) / 1000,
               death  = c(6, 6, 7, 8, 9, 10, 12, 13, 15, 17) / 1000),
  age_cuts = c(50, 60, 70),
  age = rbind(cancer = c(0, 0.4, 0.8, 1.1), death = c(0, 0.5, 1.1, 1.7)),  # by age group
  male = c(cancer = 0.3, death = 0.4),
  censoring = 0.03                                                         # per year
)

# Hazard matrix (causes x intervals) of one covariate profile.
true_hazards <- function(age, sex) {
  g <- findInterval(age, truth$age_cuts) + 1L
  truth$base * exp(truth$age[, g] + truth$male * (sex == "m"))
}

# True cumulative incidence of every cause at `times` (closed form for
# piecewise-constant hazards).
true_cif <- function(age, sex, times) {
  h <- true_hazards(age, sex)
  b <- truth$breaks
  tot <- colSums(h)
  out <- matrix(0, length(times), nrow(h), dimnames = list(NULL, rownames(h)))
  for (k in seq_along(times)) {
    s <- 1
    for (q in seq_len(ncol(h))) {
      d <- min(times[k], b[q + 1]) - b[q]
      if (d <= 0) break
      out[k, ] <- out[k, ] + h[, q] / tot[q] * s * (1 - exp(-tot[q] * d))
      s <- s * exp(-tot[q] * d)
    }
  }
  out
}

# Chunk i: subjects (i-1)*size+1 .. i*size, drawn from the i-th L'Ecuyer
# stream of `seed`, so a chunk is the same whichever worker draws it. The
# caller's random-number state is left as it was.
simulate_chunk <- function(i, size, n_total, seed, truth) {
  old_kind <- RNGkind()
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    if (is.null(old_seed)) rm(".Random.seed", envir = globalenv())
    else assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- get(".Random.seed", globalenv())
  for (k in seq_len(i)) s <- parallel::nextRNGStream(s)
  assign(".Random.seed", s, envir = globalenv())

  first <- (i - 1) * size + 1
  n <- min(size, n_total - first + 1)
  id <- as.integer(first + seq_len(n) - 1)
  age <- runif(n, 40, 80)
  male <- runif(n) < 0.5
  region <- sample.int(4L, n, replace = TRUE)
  e <- rexp(n)                                   # total cumulative hazard at the event
  u <- runif(n)                                  # which cause
  time <- pmin(rexp(n, truth$censoring), max(truth$breaks))   # censoring

  # cumulative total hazard at the breaks, per cell (age group x sex)
  b <- truth$breaks
  K <- length(b) - 1L
  cell <- (findInterval(age, truth$age_cuts) + 1L) + 4L * male
  # rows of each cell from one sort of the cell numbers; every row is censored
  # (event code 1) unless its event comes first
  by_cell <- order(cell, method = "radix")
  end <- cumsum(tabulate(cell, 8L))
  event <- rep.int(1L, n)
  for (c in which(end > c(0L, end[-8L]))) {
    w <- by_cell[(if (c > 1L) end[c - 1L] else 0L) + seq_len(end[c] - if (c > 1L) end[c - 1L] else 0L)]
    h <- truth$base * exp(truth$age[, (c - 1L) %% 4L + 1L] + truth$male * (c > 4L))
    tot <- colSums(h)
    H <- c(0, cumsum(tot * diff(b)))
    ew <- e[w]
    q <- findInterval(ew, H)                     # q > K: no event before the last break
    hit <- which(q <= K)
    qi <- q[hit]
    t <- b[qi] + (ew[hit] - H[qi]) / tot[qi]
    ev <- t <= time[w[hit]]
    at <- w[hit[ev]]
    time[at] <- t[ev]
    event[at] <- 3L - (u[at] < h[1L, qi[ev]] / tot[qi[ev]])
  }
  # factors built from their codes, as factor() would but without matching
  sex <- structure(male + 1L, levels = c("f", "m"), class = "factor")
  region <- structure(region, levels = c("north", "east", "south", "west"), class = "factor")
  event <- structure(event, levels = c("censored", "cancer", "death"), class = "factor")
  data.frame(id = id, age = age, sex = sex, region = region, time = time, event = event)
}

cat(sprintf("tarnwick: %s simulated subjects in %d chunks of %s\n",
            format(n_subjects, big.mark = ",", scientific = FALSE), n_chunks,
            format(chunk_size, big.mark = ",", scientific = FALSE)))

# ---- the set-up, from a sample -------------------------------------
# Built from a sample of 200,000 subjects drawn like a chunk, on the master:
# the age cut points are the sample's quartiles over subjects (close to,
# not exactly, the true 50/60/70), then fixed for every chunk. The breaks
# are the true yearly grid, given.
sample_chunk <- simulate_chunk(1, min(chunk_size, 2e5), n_subjects, seed = 2026, truth = truth)
learners <- list(
  baseline = ~ intervals(),
  main     = ~ intervals() + steps(age, 3) + sex,
  rich     = ~ intervals() + steps(age, 3) + sex + region + steps(age, 3):sex
)
setup <- pch_setup(survival::Surv(time, event) ~ 1, data = sample_chunk, id = "id",
                 learners = learners, breaks = truth$breaks, nfold = 10, seed = 1)
pp_per_subject <- mean(pmax(ceiling(sample_chunk$time), 1))
rm(sample_chunk)
print(setup)

# The chunk function travels to the workers with its environment, so it
# carries what it needs: the generator, the sizes and the true model.
chunk_fun <- local({
  sim <- simulate_chunk; size <- chunk_size; total <- n_subjects; tr <- truth
  function(i) sim(i, size, total, seed = 2026, truth = tr)
})
strip <- function(t) { attr(t, "chunks") <- NULL; t }

# ---- learner choice, refit and the truth --------------------------------------
fit_and_check <- function(tab) {
  t0 <- proc.time()[["elapsed"]]
  fit <- pch_fit(tab)
  cat(sprintf("\nLearner choice by 10-fold deviance and refit on the table: %.1f s\n",
              proc.time()[["elapsed"]] - t0))
  print(fit)
  profiles <- expand.grid(age = c(45, 55, 65, 75), sex = factor(c("f", "m"), c("f", "m")),
                          region = factor("north", c("north", "east", "south", "west")))
  times <- 1:10
  pred <- predict(fit, newdata = profiles, times = times)
  err <- 0
  for (r in seq_len(nrow(profiles))) {
    tc <- true_cif(profiles$age[r], profiles$sex[r], times)
    p <- pred[pred$id == r, ]
    err <- max(err, abs(p$cif_cancer - tc[, "cancer"]), abs(p$cif_death - tc[, "death"]))
  }
  cat(sprintf("\nLargest |fitted - true| cumulative incidence over %d profiles and years 1..10: %.5f (%s 0.005)\n\n",
              nrow(profiles), err, if (err <= 0.005) "within" else "NOT within"))
}

# ---- tabulation with each number of workers ----------------------------------
# The first table is fitted and checked at once; later passes only time the
# tabulation and compare their table with the first.
runs <- list()
tab <- NULL
for (w in workers) {
  plan(cluster, workers = w)               # fresh worker processes per run
  invisible(value(lapply(seq_len(w), function(k) future(NULL))))   # workers up
  t0 <- proc.time()[["elapsed"]]
  tab_w <- pch_tabulate_chunks(setup, chunk_fun, n = n_chunks)
  wall <- proc.time()[["elapsed"]] - t0
  plan(sequential)
  info <- attr(tab_w, "chunks")
  peak <- tapply(info$peak_mb, info$worker, max)
  runs[[length(runs) + 1]] <- data.frame(
    workers = w, wall_s = wall, cpu_s = sum(info$cpu_seconds),
    subjects_per_s_per_worker = n_subjects / wall / w,
    pp_rows_per_s_per_worker = n_subjects * pp_per_subject / wall / w,
    subjects_per_cpu_s = n_subjects / sum(info$cpu_seconds),
    peak_mb_per_worker = paste(round(peak), collapse = " / "))
  cat(sprintf("\nTabulation (about %.1f person-period rows per subject, %s rows if expanded):\n",
              pp_per_subject, format(signif(n_subjects * pp_per_subject, 3), big.mark = ",", scientific = FALSE)))
  print(do.call(rbind, runs), row.names = FALSE, digits = 3)
  cat("(wall: the whole pass, workers started; cpu: reading and tabulating the chunks, summed over workers)\n")
  if (is.null(tab)) {
    tab <- tab_w
    fit_and_check(tab)
  } else {
    # the same chunks added in another grouping: equal up to the order of
    # floating-point additions of exposure
    same <- all.equal(strip(tab_w), strip(tab), tolerance = 1e-12)
    cat(sprintf("tables of %d and %d workers: %s\n", workers[1], w,
                if (identical(strip(tab_w), strip(tab))) "identical"
                else if (isTRUE(same)) "equal to 1e-12 (exposure summed in another order)"
                else paste(same, collapse = "; ")))
  }
}
