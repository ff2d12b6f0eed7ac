# Installs the CRAN packages named on the command line that this R cannot
# load yet, into the first library on .libPaths() (the project's own).
pkgs <- commandArgs(trailingOnly = TRUE)
lib <- .libPaths()[1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("installing from CRAN: ", paste(missing, collapse = ", "))
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  install.packages(missing, lib = lib, repos = repos,
                   Ncpus = max(1L, parallel::detectCores()))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
