#' Events and exposure by fold, covariate cell and interval
#'
#' Applies a set-up to data: encodes every row's covariates into its
#' cell (the step count of each [steps()] variable and the level of each
#' factor, over all learners' variables), gives every subject its fold
#' ([pch_folds()]), and sums events of every cause and exposure by (fold,
#' cell, interval) with the package's grouped person-period expansion. Any
#' learner of the set-up is constant on cells, so these sums are
#' sufficient for its Poisson likelihood: fitting on the table gives the
#' estimates of fitting on individual person-period rows.
#'
#' In the counting-process form `Surv(start, stop, event)` the exposure of a
#' row is the exposure up to `stop` minus the exposure up to `start`, both
#' from the expansion, and its event counts at `stop`: a row entering after
#' an interval's end contributes nothing there.
#'
#' A cell is identified by a key computed from the set-up alone (the
#' mixed-radix number of its codes), so tables of different chunks of
#' subjects can be added with [tw_table_combine()].
#'
#' @param setup A [pch_setup()].
#' @param data A data frame with the columns the set-up uses.
#' @return An object of class `"tw_table"`: a list with `rows` (a data frame
#'   with `fold`, `cell`, `interval`, `exposure`, one column
#'   `event_<cause>` per cause and, for every numeric covariate the set-up
#'   bins (see [learner-terms]), `xsum_<covariate>`, the sum of exposure
#'   times its value; sorted by cell, fold and interval), `cells`
#'   (one row per cell: `cell` and its codes, 0 for the first level, step or
#'   bin, in columns named by the terms as the learners write them, such as
#'   `steps(bili, 4)` or `sex`, and by the binned covariates), `nsubjects`,
#'   `nrows` and the `setup`. The cut points, levels and bins the codes
#'   stand for are the set-up's (printed with it).
#' @seealso [pch_setup()], [pch_fit()], [tw_table_combine()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' setup <- pch_setup(survival::Surv(time / 365.25, cause) ~ 1, pbc0,
#'                  learners = list(~ intervals() + edema), min_events = 5)
#' tab <- pch_tabulate(setup, pbc0)
#' tab
#' # chunks of subjects add up to the whole
#' parts <- split(pbc0, pbc0$id %% 3)
#' whole <- tw_table_combine(lapply(parts, pch_tabulate, setup = setup))
#' all.equal(whole$rows, tab$rows)
#' # a time-varying covariate: subject 2 moves to the late stage at 1.5
#' tv <- data.frame(id = c(1, 2, 2, 3), start = c(0, 0, 1.5, 0),
#'                  stop = c(2, 1.5, 3, 1), status = c(1, 0, 1, 0),
#'                  stage = c("early", "early", "late", "late"))
#' setup_tv <- pch_setup(survival::Surv(start, stop, status) ~ 1, tv, id = "id",
#'                     learners = list(~ intervals() + stage), breaks = c(0, 1, 2, 3),
#'                     nfold = 2)
#' pch_tabulate(setup_tv, tv)$rows
#' @export
pch_tabulate <- function(setup, data) {
  check_required(c("setup", "data"))
  check_setup(setup)
  check_data_frame(data)
  tabulate_data(setup, data)
}

check_setup <- function(setup, arg = "'setup'", call = tw_caller()) {
  if (!inherits(setup, "tw_setup"))
    tw_abort(sprintf("%s must be a model set-up from pch_setup(), not %s.", arg, type_label(setup)),
             call = call, arg = arg)
  invisible(setup)
}

# The table of checked data: response, covariate cells and folds, then the
# expansion.
tabulate_data <- function(setup, data, call = tw_caller()) {
  y <- eval_response(setup$response, data, fast = TRUE, call = call)
  if (!is.null(setup$censor_at)) {
    cz <- censor_follow_up(y, setup$censor_at)
    y <- cz$y
    if (!is.null(cz$keep)) data <- data[cz$keep, , drop = FALSE]
  }
  if (!identical(y$causes, setup$response$causes))
    tw_abort(sprintf("The event's causes (%s) differ from the set-up's (%s).",
                     paste(y$causes, collapse = ", "), paste(setup$response$causes, collapse = ", ")),
             class = "data", call = call)
  if (!identical(y$counting, setup$response$counting))
    tw_abort("The response has another form than the set-up's (right-censored or counting process).",
             class = "data", call = call)
  check_follow_up(y, if (!is.null(setup$id)) data_ids(setup, data, call = call), call = call)
  breaks <- setup$breaks
  if (length(y$stop) && max(y$stop) > breaks[length(breaks)])
    tw_abort(sprintf("Follow-up goes beyond the last break of the set-up (%s), at row %d.",
                     format(breaks[length(breaks)]), which.max(y$stop)), class = "data", call = call,
             row = which.max(y$stop))
  # right-censored rows start at 0 (the direct reading leaves their starts out)
  check_entry(if (y$counting) y$start else if (length(y$stop)) 0, breaks, call = call)
  if (y$counting && any(y$start >= y$stop & y$start > 0)) {
    i <- which(y$start >= y$stop & y$start > 0)[1L]
    tw_abort(sprintf("Every row must start before it stops (start < stop); row %d does not.", i),
             class = "data", call = call, row = i)
  }
  cells <- encode_cells(setup, data, with_key = FALSE, call = call)
  folds <- data_folds(setup, data, counting = y$counting, call = call)
  rows <- tabulate_rows(setup, y, cells$codes, folds$fold, cells$values, call = call)
  ukey <- unique(rows$cell)
  structure(list(rows = rows, cells = cell_frame(setup, ukey),
                 nsubjects = folds$nsubjects, nrows = nrow(data), setup = setup),
            class = "tw_table")
}

# The fold of every row of `data`: its subject's (the id column of the
# set-up, or the row itself), each id hashed once; and the number of
# subjects. Right-censored follow-up has one row per subject, so an id met
# twice there is an error, not a subject counted twice. Numeric ids in
# increasing order (row numbers, a register split by id) are read as runs
# of equal ids, without hashing them.
data_folds <- function(setup, data, counting = TRUE, call = tw_caller()) {
  ids <- data_ids(setup, data, call = call)
  n <- length(ids)
  numbers <- is.numeric(ids) && !is.object(ids)
  if (numbers && !is.unsorted(ids, strictly = TRUE))
    return(list(fold = pch_folds(ids, setup$nfold, setup$seed), nsubjects = n))
  sorted <- numbers && !is.unsorted(ids)
  first <- if (sorted) c(TRUE, ids[-1L] != ids[-n])
  uid <- if (sorted) ids[first] else unique(ids)
  if (!counting && length(uid) < n) {
    i <- anyDuplicated(ids)
    tw_abort(sprintf("Subject %s has more than one row (row %d): right-censored follow-up, Surv(time, event), has one row per subject; use Surv(start, stop, event) for several rows per subject.",
                     encodeString(as.character(ids[i]), quote = "'"), i),
             class = "data", call = call, row = i)
  }
  fold <- if (length(uid) == n) pch_folds(ids, setup$nfold, setup$seed)
          else pch_folds(uid, setup$nfold, setup$seed)[if (sorted) cumsum(first) else match(ids, uid)]
  list(fold = fold, nsubjects = length(uid))
}

data_ids <- function(setup, data, call = tw_caller()) {
  if (is.null(setup$id)) return(seq_len(nrow(data)))
  ids <- data[[setup$id]]
  if (is.null(ids))
    tw_abort(sprintf("The data have no id column '%s' (named by the set-up).", setup$id),
             class = "data", call = call)
  if (anyNA(ids))
    tw_abort(sprintf("The id column '%s' has missing values (row %d).", setup$id, which(is.na(ids))[1L]),
             class = "data", call = call, row = which(is.na(ids))[1L])
  ids
}

# The cells of a table: their keys and the codes of the variables they are
# made of, in columns named by the terms as the user wrote them.
cell_frame <- function(setup, key) {
  key <- sort(key)
  codes <- decode_cells(setup, key)
  as.data.frame(c(list(cell = key), codes[vapply(setup$vars, term_tabulated, NA)]), optional = TRUE)
}

# Events and exposure by (fold, cell, interval). Every row falls in a slot,
# (group, interval of its stop), the group being (cell, fold); rows are
# summed by slot with vector operations (counts by cause with tabulate(),
# times with the expansion, slot_sums()), and the grouped expansion of these
# sums adds, for every group and interval, the full width for each row that
# ends later. In the counting-process form the same is done with the rows'
# starts and taken off. Sums run over the rows in order, as the expansion of
# the individual rows would add them, so the table is the same to the bit.
tabulate_rows <- function(setup, y, codes, fold, values = list(), call = tw_caller()) {
  nfold <- setup$nfold
  breaks <- setup$breaks
  widths <- diff(breaks)
  K <- length(widths)
  causes <- setup$response$causes
  nlev <- vapply(setup$vars, function(v) as.double(v$nlev), 1)
  q <- interval_index(y$stop, breaks)
  s <- row_slots(codes, nlev, fold, nfold, q, K)
  base <- expand_slots(s$slot, y$stop - breaks[q], K, widths, y$code, length(causes), call,
                       weights = values)
  exposure <- base$exposure
  wexp <- base$weighted
  if (y$counting) {
    late <- which(y$start > breaks[1L])
    if (length(late)) {
      q0 <- interval_index(y$start[late], breaks)
      entry <- expand_slots(s$slot[late] - q[late] + q0, y$start[late] - breaks[q0], K, widths,
                            call = call, weights = lapply(values, `[`, late))
      # a row enters before it exits: the rows of the entry pass are rows of
      # the base pass, found by position (a group's rows are its intervals
      # from the first on)
      off <- base$offset[match(entry$group, base$group)]
      at <- off[entry$gid] + entry$interval
      exposure[at] <- exposure[at] - entry$exposure
      for (v in names(wexp)) wexp[[v]][at] <- wexp[[v]][at] - entry$weighted[[v]]
    }
  }
  if (any(!is.finite(exposure)))
    tw_abort("The exposure overflows the largest double: follow-up times are too large; rescale the time (for example to years).",
             class = "data", call = call)
  g <- base$group[base$gid]
  if (!is.null(s$groups)) g <- s$groups[g + 1]
  events <- base$events
  names(events) <- paste0("event_", causes)
  out <- data.frame(fold = as.integer(g %% nfold) + 1L, cell = as.double(g %/% nfold),
                    interval = base$interval, exposure = exposure)
  out[names(events)] <- events
  for (v in names(wexp)) out[[xsum_name(setup$vars[[v]])]] <- wexp[[v]]
  anyev <- Reduce(`+`, events)
  keep <- exposure > 0 | anyev > 0
  out <- out[keep, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The interval q of each time x >= b[1], (b[q], b[q + 1]] (b[1] in the
# first), as .bincode() finds it. When every break is a whole multiple of a
# unit u = 2^-p (whole years or days, halves, quarters, ...) and the grid
# has at most 2^16 units, x / u is exact, and its ceiling() j names the unit
# ((j - 1) u, j u] that holds x, which lies inside one interval: one lookup
# per time instead of a binary search.
interval_index <- function(x, breaks) {
  u <- grid_unit(breaks)
  if (is.null(u)) return(.bincode(x, breaks, TRUE, TRUE))
  j0 <- breaks[1L] / u
  units <- breaks[length(breaks)] / u - j0
  j <- as.integer(ceiling(if (u == 1) x else x / u))
  if (j0 != 0) j <- j - as.integer(j0)             # units from the first break
  if (length(j) && min(j) == 0L) j[j == 0L] <- 1L  # x at the first break
  if (length(breaks) == units + 1) return(j)       # one unit per interval
  .bincode((j0 + seq_len(units)) * u, breaks, TRUE, TRUE)[j]
}

# The largest unit 2^-p (p = 0..16) of which every break is a whole
# multiple, with at most 2^16 units in the grid and the last break at most
# 2^30 units; NULL if none.
grid_unit <- function(breaks) {
  span <- breaks[length(breaks)] - breaks[1L]
  for (p in 0:16) {
    if (span * 2^p > 65536 || breaks[length(breaks)] * 2^p > 2^30) return(NULL)
    b <- breaks * 2^p
    if (all(b == round(b))) return(2^-p)
  }
  NULL
}

# Every row's slot, (g + 1) * K + q for its group g = cell key * nfold +
# fold - 1 and interval q: slots in increasing order are the table's order,
# by cell, fold and interval (the first K slots stay empty). Computed in
# doubles (R's integer arithmetic checks every element for overflow, double
# arithmetic does not), exact below 2^53, and given as integers when every
# slot fits in one. Where even that would not be exact, the groups present
# are numbered first (`groups` then holds their values: slot group g stands
# for groups[g + 1]).
row_slots <- function(codes, nlev, fold, nfold, q, K) {
  # the cell key by Horner's rule from the last variable, then the fold, as
  # one expression: R's arithmetic then writes every step into the vector
  # of the step before
  h <- quote(fold)
  if (length(codes)) {
    k <- rev(seq_along(codes))
    h <- call("[[", quote(codes), k[1L])
    for (i in k[-1L]) h <- call("+", call("*", h, nlev[[i]]), call("[[", quote(codes), i))
    h <- call("+", call("*", h, as.double(nfold)), quote(fold))
  }
  top <- (prod(nlev) * nfold + 1) * K
  if (top < 2^53) {
    slot <- eval(call("+", call("*", h, as.double(K)), quote(q)))
    return(list(slot = if (top <= .Machine$integer.max) as.integer(slot) else slot, groups = NULL))
  }
  h <- eval(h)
  groups <- sort(unique(h)) - 1
  list(slot = match(h, groups + 1) * K + q, groups = groups)
}

# Rows summed by slot, then expanded. Per slot: the number of rows ending in
# it, their events of each cause (`code` 1..J; none without `code`) and the
# time `t` they spend in their last interval; the grouped expansion of these
# sums (one record per slot, weighted by its count) gives every group's rows,
# intervals 1 to the last one in which a row ends. Returns the groups
# present (`group`), the rows' group numbers (`gid`, into `group`), the first
# row of each group less one (`offset`), intervals, exposure and one vector
# of events per cause. Slots are used as indices while their largest is at
# most the number of rows (or 65536), else numbered first.
expand_slots <- function(slot, t, K, widths, code = NULL, J = 0L, call = tw_caller(),
                         weights = list()) {
  n <- length(slot)
  top <- if (n) max(slot) else 0
  dense <- top <= max(n, 65536)
  if (dense) {
    S <- as.integer(top)
    si <- as.integer(slot)
  } else {
    us <- sort(unique(slot))
    S <- length(us)
    si <- match(slot, us)
  }
  # rows by slot and cause (cause 0 censored) in one count where the
  # product fits an integer
  cnt <- if (is.null(code)) matrix(tabulate(si, S), S)
         else if (S * (J + 1) <= .Machine$integer.max)
           matrix(tabulate(code * S + si, S * (J + 1L)), S)
         else vapply(0:J, function(j) tabulate(si[code == j], S), integer(S))
  N <- if (ncol(cnt) == 1L) cnt[, 1L] else rowSums(cnt)
  present <- which(N > 0)
  if (!length(present))
    return(list(group = numeric(), gid = integer(), offset = numeric(), interval = integer(),
                exposure = numeric(), events = rep(list(numeric()), J),
                weighted = lapply(weights, function(w) numeric())))
  tsum <- slot_sums(si, t, S, call)[present]
  if (any(!is.finite(tsum)))
    tw_abort("The exposure overflows the largest double: follow-up times are too large; rescale the time (for example to years).",
             class = "data", call = call)
  sv <- if (dense) present else us[present]
  g <- (sv - 1L) %/% K - 1L
  sq <- as.integer((sv - 1L) %% K) + 1L
  first <- c(TRUE, g[-1L] != g[-length(g)])
  gid <- cumsum(first)
  res <- expand_grouped(gid, sq, tsum, numeric(length(sq)), as.double(N[present]), widths,
                        call = call)
  rows <- tabulate(res$gid, gid[length(gid)])
  offset <- cumsum(as.double(rows)) - rows
  at <- offset[gid] + sq
  m <- length(res$gid)
  events <- lapply(seq_len(J), function(j) {
    e <- numeric(m)
    e[at] <- cnt[present, j + 1L]
    e
  })
  # exposure times w summed like the exposure: the expansion of the slots'
  # sums of w and of w t in place of their counts and times, by sign (the
  # expansion takes weights of one sign), its rows found among the rows
  # above by position. Sums of fractional weights taken off the running
  # count can leave a residue of rounding past a group's last exit: the
  # expansion then reports intervals after it, which are no rows of the
  # group and are dropped.
  weighted <- lapply(weights, function(w) {
    out <- numeric(m)
    for (sgn in c(1, -1)) {
      ws <- pmax(sgn * w, 0)
      if (!any(ws > 0)) next
      r <- expand_grouped(gid, sq, slot_sums(si, ws * t, S, call)[present], numeric(length(sq)),
                          slot_sums(si, ws, S, call)[present], widths, call = call)
      inside <- r$node_ix <= rows[r$gid]
      at <- offset[r$gid[inside]] + r$node_ix[inside]
      out[at] <- out[at] + sgn * r$tij[inside]
    }
    out
  })
  list(group = g[first], gid = res$gid, offset = offset, interval = res$node_ix,
       exposure = res$tij, events = events, weighted = weighted)
}

# The table's column of a binned covariate: its exposure-weighted sum.
xsum_name <- function(v) paste0("xsum_", v$name)

# Sums of `t` by slot 1..S, each added in row order: the expansion of all
# rows as one group over S intervals in which nobody is at risk (weights 0),
# whose exposure in an interval is then exactly the sum of the times ending
# in it.
slot_sums <- function(si, t, S, call = tw_caller()) {
  zero <- numeric(length(si))
  res <- expand_grouped(rep.int(1L, length(si)), si, t, zero, zero, rep(1, S), call = call)
  out <- numeric(S)
  out[res$node_ix] <- res$tij
  out
}

#' Add tables of different chunks of subjects
#'
#' Sums events and exposure of tables made with the same set-up by
#' (fold, cell, interval). Tables of disjoint sets of subjects add up to the
#' table of their union (up to the order of floating-point additions).
#'
#' @param tables A list of `"tw_table"` objects from [pch_tabulate()] with
#'   the same set-up.
#' @return A `"tw_table"`.
#' @seealso [pch_tabulate()]
#' @examples
#' d <- data.frame(t = c(1, 2, 3, 4), e = c(1, 0, 1, 1), x = c("a", "b", "a", "b"))
#' setup <- pch_setup(survival::Surv(t, e) ~ 1, d, list(~ intervals() + x), breaks = c(0, 2, 4))
#' tw_table_combine(list(pch_tabulate(setup, d[1:2, ]), pch_tabulate(setup, d[3:4, ])))
#' @export
tw_table_combine <- function(tables) {
  check_required("tables")
  if (inherits(tables, "tw_table")) tables <- list(tables)
  if (!is.list(tables) || !length(tables) || !all(vapply(tables, inherits, NA, "tw_table")))
    tw_abort("'tables' must be a non-empty list of tw_table objects (from pch_tabulate()).")
  setup <- tables[[1L]]$setup
  same <- vapply(tables, function(t) same_setup(t$setup, setup), NA)
  if (!all(same))
    tw_abort(sprintf("Table(s) %s were made with another set-up.",
                     paste(which(!same), collapse = ", ")), class = "chunk")
  out <- add_rows(lapply(tables, `[[`, "rows"))
  structure(list(rows = out, cells = cell_frame(setup, unique(out$cell)),
                 nsubjects = count_sum(lapply(tables, `[[`, "nsubjects")),
                 nrows = count_sum(lapply(tables, `[[`, "nrows")), setup = setup),
            class = "tw_table")
}

# Rows of tables stacked and summed by (fold, cell, interval), ordered by
# cell, fold and interval; within a key the rows are added in the order of
# the tables. Column by column on plain vectors: the tables of a set-up have
# the same columns.
add_rows <- function(rows) {
  nm <- names(rows[[1L]])
  if (length(rows) > 1L && !all(vapply(rows, function(r) identical(names(r), nm), NA)))
    return(add_rows(lapply(rows, function(r) r[nm])))
  col <- function(v) unlist(lapply(rows, `[[`, v), use.names = FALSE)
  key <- lapply(nm[1:3], col)
  names(key) <- nm[1:3]
  ord <- order(key$cell, key$fold, key$interval, method = "radix")
  key <- lapply(key, `[`, ord)
  n <- length(ord)
  new <- if (n) c(TRUE, key$cell[-1L] != key$cell[-n] | key$fold[-1L] != key$fold[-n] |
                    key$interval[-1L] != key$interval[-n]) else logical()
  at <- which(new)
  grp <- cumsum(new)
  vals <- lapply(nm[-(1:3)], function(v) as.double(col(v))[ord])
  if (n) {
    sums <- rowsum(matrix(unlist(vals, use.names = FALSE), n), grp, reorder = FALSE)
    dimnames(sums) <- NULL
    vals <- lapply(seq_along(vals), function(j) sums[, j])
  }
  out <- c(lapply(key, `[`, at), vals)
  names(out) <- nm
  structure(out, class = "data.frame", row.names = .set_row_names(length(at)))
}

# The sum of the tables' counts, integer (as pch_tabulate() gives them) while
# it fits, so that combining one table gives that table back.
count_sum <- function(counts) {
  s <- sum(vapply(counts, as.double, 1))
  if (all(vapply(counts, is.integer, NA)) && s <= .Machine$integer.max) as.integer(s) else s
}

# Two set-ups that tabulate alike: the same response, causes, grid, folds,
# id and encoded variables (environments, which copies made on parallel
# workers do not share, aside).
same_setup <- function(a, b) identical(setup_signature(a), setup_signature(b))

setup_signature <- function(s) {
  list(lhs = deparse_one(s$response$lhs), causes = s$response$causes,
       counting = s$response$counting, breaks = s$breaks, nfold = s$nfold, seed = s$seed,
       id = s$id, censor_at = s$censor_at, vars = lapply(s$vars, function(v) { v$env <- NULL; v }),
       parsed = lapply(s$parsed, `[`, c("keys", "term_vars", "base", "full", "intercept_column")))
}

#' @export
print.tw_table <- function(x, digits = 6L, ...) {
  check_dots_empty()
  digits <- print_digits(digits)
  r <- x$rows
  cat(sprintf("<tw_table> %d rows (fold x cell x interval) from %s data rows of %s subjects\n",
              nrow(r), format(x$nrows, big.mark = ","), format(x$nsubjects, big.mark = ",")))
  cat(sprintf("  %d cells, %d intervals, %d folds; exposure %s\n", nrow(x$cells),
              length(x$setup$breaks) - 1L, x$setup$nfold, format(sum(r$exposure), digits = digits)))
  ev <- colSums(r[grep("^event_", names(r))])
  cat(sprintf("  events: %s\n", paste(sprintf("%s %s", sub("^event_", "", names(ev)), format(ev)),
                                      collapse = ", ")))
  invisible(x)
}
