# Set-up-free entry points: every target installs what it needs from CRAN
# into the project library .lib/ and builds the package there.
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
export R_LIBS := $(LIB)

# name:version asks for at least that version (Rcpp 1.1 reads arguments
# without invalidating the metadata of R's wrapper vectors; collapse 2.0 has
# the %iin% that bench/bench-design.R times)
CORE_DEPS  := Rcpp:1.1.0 testthat digest Matrix survival glmnet future progressr
BENCH_DEPS := bench data.table collapse:2.0.0
# The vignettes are R Markdown run by knitr's engine (knitr::knitr) and
# turned into HTML by the markdown package, both R packages from CRAN that
# install into .lib like the others. The other engine, rmarkdown, hands the
# conversion to pandoc, a program outside R that would have to come from the
# system's package manager (root and apt) on every machine that builds or
# checks the package; knitr with markdown needs R alone.
DOC_DEPS   := knitr markdown

.PHONY: deps docdeps refdeps install test demo bench check vignettes sanitize valgrind

deps:
	@mkdir -p $(LIB)
	$(RSCRIPT) tools/deps.R $(CORE_DEPS)

docdeps:
	@mkdir -p $(LIB)
	$(RSCRIPT) tools/deps.R $(DOC_DEPS)

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

# The package with its vignettes built and installed into .lib, so that
# vignette(package = "tarnwick") lists them (`make install` leaves them out:
# building them takes a minute or two).
vignettes: deps docdeps
	tmp=$$(mktemp -d) && cd $$tmp && $(R) CMD build --no-manual $(CURDIR) && \
	  $(R) CMD INSTALL --no-multiarch --library=$(LIB) tarnwick_*.tar.gz && rm -rf $$tmp

# The reference implementation the scoring tests compare against
# (riskRegression, Debian's build: the CRAN release needs a newer R). Installed
# with apt-get, without recommended packages (its dependencies only, about 130
# packages against nearly 600 with them), when it is missing and running as
# root on a system that has apt-get; anywhere else nothing happens and those
# tests are skipped. apt puts it in the system library, which stays on
# .libPaths() behind R_LIBS.
refdeps:
	@if $(RSCRIPT) -e 'quit(status = !requireNamespace("riskRegression", quietly = TRUE))' >/dev/null 2>&1; then :; \
	elif [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	  (apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends r-cran-riskregression) || \
	  echo "refdeps: r-cran-riskregression could not be installed; the comparison with it is skipped" >&2; \
	else echo "refdeps: riskRegression not installed (needs root and apt-get); the comparison with it is skipped" >&2; fi

test: install refdeps
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) -e 'source(system.file("examples", "pbc-workflow.R", package = "tarnwick"), echo = FALSE)'

bench: install
	$(RSCRIPT) tools/deps.R $(BENCH_DEPS)
	$(RSCRIPT) bench/run.R $(ONLY)

# R CMD check --as-cran of the built tarball; fails on any ERROR or WARNING.
# --as-cran compares file times with a time server, which CI may not reach:
# _R_CHECK_SYSTEM_CLOCK_=false makes it use the local clock. With vignettes
# in inst/doc it also wants qpdf (a WARNING without it), installed here with
# apt-get as root when missing.
check: deps docdeps
	@command -v qpdf >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qpdf); } || \
	  echo "check: qpdf is not installed (needs root and apt-get); R CMD check will warn" >&2
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build --no-manual .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=false \
	  $(R) CMD check --as-cran --no-manual tarnwick_*.tar.gz
	@if grep -Eq '^Status: .*(ERROR|WARNING)' check/tarnwick.Rcheck/00check.log; then \
	  echo "check: R CMD check reported an ERROR or a WARNING" >&2; exit 1; fi

# The test suite against an AddressSanitizer/UndefinedBehaviorSanitizer build
# installed into .lib-san; fails on any sanitizer report.
sanitize: deps
	R="$(R)" RSCRIPT="$(RSCRIPT)" tools/sanitize.sh

# The test suite under valgrind memcheck against the ordinary build; installs
# valgrind with apt-get when it is missing.
valgrind: install
	R="$(R)" tools/valgrind.sh

# The register-scale demonstration: simulated subjects generated, tabulated
# and fitted chunk by chunk on future workers (inst/examples/register-scale.R).
# `make scale SUBJECTS=1e7 WORKERS=2` for a shorter run.
SUBJECTS ?= 1e8
CHUNK    ?= 1e6
WORKERS  ?= 1,2
.PHONY: scale
scale: install
	TARNWICK_SUBJECTS=$(SUBJECTS) TARNWICK_CHUNK=$(CHUNK) TARNWICK_WORKERS=$(WORKERS) \
	  $(RSCRIPT) -e 'source(system.file("examples", "register-scale.R", package = "tarnwick"), echo = FALSE)'
