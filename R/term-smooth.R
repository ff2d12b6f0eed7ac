# A penalised smooth of mgcv (s(), te(), ti(), t2(); engine "gam"), kept as
# written: mgcv builds its basis from the values of its covariates on the
# table's rows, so it has no codes and no columns of the package's own.

smooth_term <- function(e, label, env, data_names) {
  new_term("smooth", key = paste0("~", label), label = label, expr = e, env = env, nlev = 1L,
           covs = term_covariates(e, data_names), labels = label)
}

#' @export
term_columns.tw_term_smooth <- function(v, code, frame, n, full, call) {
  list(idxs = list(), names = character())
}

#' @export
term_tabulated.tw_term_smooth <- function(v) FALSE
