# Installs the CRAN packages named on the command line that this R cannot
# load yet, into the first library on .libPaths() (the project's own). A name
# may carry a least version, "Rcpp:1.1.0": an older copy elsewhere on the
# library path (a system package, say) then gets a current one in front of it.
args <- commandArgs(trailingOnly = TRUE)
pkgs <- sub(":.*$", "", args)
least <- ifelse(grepl(":", args, fixed = TRUE), sub("^.*:", "", args), NA_character_)
lib <- .libPaths()[1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
usable <- function(p, v) {
  if (!requireNamespace(p, quietly = TRUE)) return(FALSE)
  is.na(v) || utils::packageVersion(p) >= v
}
missing <- pkgs[!mapply(usable, pkgs, least)]
if (length(missing)) {
  message("installing from CRAN: ", paste(missing, collapse = ", "))
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  install.packages(missing, lib = lib, repos = repos,
                   Ncpus = max(1L, parallel::detectCores()))
  # a fresh R process: this one may hold the older copy loaded
  still <- missing[!vapply(seq_along(missing), function(i) {
    v <- least[match(missing[i], pkgs)]
    code <- sprintf("quit(status = !(requireNamespace('%s', quietly = TRUE) && (%s || utils::packageVersion('%s') >= '%s')))",
                    missing[i], is.na(v), missing[i], if (is.na(v)) "0" else v)
    system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code))) == 0
  }, logical(1))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
