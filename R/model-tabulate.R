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
#'   with `fold`, `cell`, `interval`, `exposure` and one column
#'   `event_<cause>` per cause, sorted by cell, fold and interval), `cells`
#'   (one row per cell: `cell` and its codes), `nsubjects`, `nrows` and the
#'   `setup`.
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
  y <- eval_response(setup$response, data, call = call)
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
  breaks <- setup$breaks
  if (length(y$stop) && max(y$stop) > breaks[length(breaks)])
    tw_abort(sprintf("Follow-up goes beyond the last break of the set-up (%s), at row %d.",
                     format(breaks[length(breaks)]), which.max(y$stop)), class = "data", call = call,
             row = which.max(y$stop))
  check_entry(y$start, breaks, call = call)
  if (any(y$start >= y$stop & y$start > 0)) {
    i <- which(y$start >= y$stop & y$start > 0)[1L]
    tw_abort(sprintf("Every row must start before it stops (start < stop); row %d does not.", i),
             class = "data", call = call, row = i)
  }
  cells <- encode_cells(setup, data, call = call)
  folds <- data_folds(setup, data, counting = y$counting, call = call)
  rows <- tabulate_rows(setup, y, cells$key, folds$fold, call = call)
  ukey <- unique(rows$cell)
  structure(list(rows = rows, cells = cell_frame(setup, ukey),
                 nsubjects = folds$nsubjects, nrows = nrow(data), setup = setup),
            class = "tw_table")
}

# The fold of every row of `data`: its subject's (the id column of the
# set-up, or the row itself), each id hashed once; and the number of
# subjects. Right-censored follow-up has one row per subject, so an id met
# twice there is an error, not a subject counted twice.
data_folds <- function(setup, data, counting = TRUE, call = tw_caller()) {
  ids <- data_ids(setup, data, call = call)
  uid <- unique(ids)
  if (!counting && length(uid) < length(ids)) {
    i <- anyDuplicated(ids)
    tw_abort(sprintf("Subject %s has more than one row (row %d): right-censored follow-up, Surv(time, event), has one row per subject; use Surv(start, stop, event) for several rows per subject.",
                     encodeString(as.character(ids[i]), quote = "'"), i),
             class = "data", call = call, row = i)
  }
  fold <- if (length(uid) < length(ids)) pch_folds(uid, setup$nfold, setup$seed)[match(ids, uid)]
          else pch_folds(ids, setup$nfold, setup$seed)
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

cell_frame <- function(setup, key) {
  key <- sort(key)
  as.data.frame(c(list(cell = key), decode_cells(setup, key)), optional = TRUE)
}

# The expansion over groups (cell, fold): exposure and events of each cause
# by (group, interval); in the counting-process form the exposure up to each
# row's start is taken off.
tabulate_rows <- function(setup, y, key, fold, call = tw_caller()) {
  nfold <- setup$nfold
  breaks <- setup$breaks
  widths <- diff(breaks)
  K <- length(widths)
  causes <- setup$response$causes
  g <- key * nfold + (fold - 1L)
  ord <- order(g, method = "radix")
  gs <- g[ord]
  gid <- cumsum(c(TRUE, gs[-1L] != gs[-length(gs)]))
  if (!length(gs)) gid <- integer()
  gval <- gs[!duplicated(gid)]
  gid <- as.integer(gid)
  stop <- y$stop[ord]
  q <- pmax(findInterval(stop, breaks, left.open = TRUE), 1L)
  tij <- stop - breaks[q]
  ones <- rep(1, length(gid))
  ev <- y$code[ord]
  base <- NULL
  events <- vector("list", length(causes))
  for (j in seq_along(causes)) {
    res <- expand_grouped(gid, q, tij, as.double(ev == j), ones, widths, call = call)
    if (j == 1L) base <- res
    events[[j]] <- res$deltaij
  }
  exposure <- base$tij
  start <- y$start[ord]
  late <- which(start > breaks[1L])
  if (length(late)) {
    q0 <- pmax(findInterval(start[late], breaks, left.open = TRUE), 1L)
    res0 <- expand_grouped(gid[late], q0, start[late] - breaks[q0], numeric(length(late)),
                           ones[late], widths, call = call)
    at <- match(res0$gid * (K + 1) + res0$node_ix, base$gid * (K + 1) + base$node_ix)
    exposure[at] <- exposure[at] - res0$tij
  }
  if (any(!is.finite(exposure)))
    tw_abort("The exposure overflows the largest double: follow-up times are too large; rescale the time (for example to years).",
             class = "data", call = call)
  names(events) <- paste0("event_", causes)
  out <- data.frame(fold = as.integer(gval[base$gid] %% nfold) + 1L,
                    cell = gval[base$gid] %/% nfold,
                    interval = base$node_ix, exposure = exposure)
  out[names(events)] <- events
  anyev <- Reduce(`+`, events)
  keep <- exposure > 0 | anyev > 0
  out <- out[keep, , drop = FALSE]
  out <- out[order(out$cell, out$fold, out$interval, method = "radix"), , drop = FALSE]
  rownames(out) <- NULL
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
  rows <- do.call(rbind, lapply(tables, `[[`, "rows"))
  ord <- order(rows$cell, rows$fold, rows$interval, method = "radix")
  rows <- rows[ord, , drop = FALSE]
  n <- nrow(rows)
  new <- c(TRUE, rows$cell[-1L] != rows$cell[-n] | rows$fold[-1L] != rows$fold[-n] |
             rows$interval[-1L] != rows$interval[-n])
  if (!n) new <- logical()
  grp <- cumsum(new)
  sums <- rowsum(as.matrix(rows[, -(1:3), drop = FALSE]), grp, reorder = FALSE)
  out <- rows[new, 1:3, drop = FALSE]
  out[colnames(sums)] <- as.data.frame(sums)
  rownames(out) <- NULL
  structure(list(rows = out, cells = cell_frame(setup, unique(out$cell)),
                 nsubjects = count_sum(lapply(tables, `[[`, "nsubjects")),
                 nrows = count_sum(lapply(tables, `[[`, "nrows")), setup = setup),
            class = "tw_table")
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
       specs = lapply(s$specs, `[`, c("keys", "term_vars", "base")))
}

#' @export
print.tw_table <- function(x, ...) {
  check_dots_empty()
  r <- x$rows
  cat(sprintf("<tw_table> %d rows (fold x cell x interval) from %s data rows of %s subjects\n",
              nrow(r), format(x$nrows, big.mark = ","), format(x$nsubjects, big.mark = ",")))
  cat(sprintf("  %d cells, %d intervals, %d folds; exposure %s\n", nrow(x$cells),
              length(x$setup$breaks) - 1L, x$setup$nfold, format(sum(r$exposure), digits = 6)))
  ev <- colSums(r[grep("^event_", names(r))])
  cat(sprintf("  events: %s\n", paste(sprintf("%s %s", sub("^event_", "", names(ev)), format(ev)),
                                      collapse = ", ")))
  invisible(x)
}
