# Set-up-free entry points: every target installs what it needs from CRAN
# into the project library .lib/ and builds the package there.
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
export R_LIBS := $(LIB)

CORE_DEPS  := Rcpp testthat Matrix survival
BENCH_DEPS := bench data.table

.PHONY: deps install test demo bench check

deps:
	@mkdir -p $(LIB)
	$(RSCRIPT) tools/deps.R $(CORE_DEPS)

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) -e 'source(system.file("examples", "pbc-workflow.R", package = "tarnwick"), echo = FALSE)'

bench: install
	$(RSCRIPT) tools/deps.R $(BENCH_DEPS)
	$(RSCRIPT) bench/run.R $(ONLY)

check: deps
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build --no-manual .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual tarnwick_*.tar.gz
