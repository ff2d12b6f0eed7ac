# Runs `expr` leaving R's random-number state as it was: the native call
# frames load and save it, and mgcv may draw a sample of rows for a large
# basis and then restore a state it creates. A session that never drew a
# number keeps having no .Random.seed.
keep_rng <- function(expr) {
  had <- exists(".Random.seed", globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else if (exists(".Random.seed", globalenv(), inherits = FALSE))
            rm(".Random.seed", envir = globalenv()))
  expr
}
