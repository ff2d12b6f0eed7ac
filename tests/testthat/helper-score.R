# pbc with its causes, a set-up of two learners with ids and folds, and its
# fits, each made once on first use: `fit` (the learner chosen by
# cross-validation), `base` and `main` (each learner alone).
score_pbc <- local({
  cached <- list()
  function(what = c("data", "setup", "fit", "base", "main")) {
    what <- match.arg(what)
    if (is.null(cached$setup)) {
      d <- survival::pbc[!is.na(survival::pbc$trt), ]
      d$cause <- factor(d$status, 0:2, c("censored", "transplant", "death"))
      d$years <- d$time / 365.25
      cached$data <<- d
      cached$setup <<- pch_setup(survival::Surv(years, cause) ~ 1, d,
                                 learners = list(base = ~ intervals(),
                                                 main = ~ intervals() + steps(bili, 3) + edema),
                                 min_events = 5, id = "id", nfold = 4)
    }
    if (is.null(cached[[what]]))
      cached[[what]] <<- pch_fit(cached$setup, cached$data,
                                 learners = if (what != "fit") what)
    cached[[what]]
  }
})

# Several of them, named: score_pbc_list("data", "fit").
score_pbc_list <- function(...) {
  what <- c(...)
  stats::setNames(lapply(what, score_pbc), what)
}
