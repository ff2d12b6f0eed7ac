# Draws the README's figure, man/figures/README-pbc.png, from the README's
# example: the cumulative incidence of transplant and death of two patients
# with 95% simulation bands, and the cohort's Aalen-Johansen estimate.
# Run from the package's root with the package installed:
#   Rscript tools/readme-figure.R
library(tarnwick)
library(survival)
pbc0 <- pbc[!is.na(pbc$time), ]
pbc0$years <- pbc0$time / 365.25
pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
setup <- pch_setup(Surv(years, cause) ~ 1, pbc0, id = "id", min_events = 4,
                   learners = list(base = ~ intervals(),
                                   mayo = ~ intervals() + log(bili) + age + log(albumin)))
fit <- pch_fit(setup, pbc0)
new <- data.frame(id = c("bilirubin 0.6", "bilirubin 12"), bili = c(0.6, 12), age = 50,
                  albumin = 3.5)
png("man/figures/README-pbc.png", width = 800, height = 300, pointsize = 13)
plot(fit, new, interval = "simulation", nsim = 500, aalen_johansen = pbc0, xlab = "years")
invisible(dev.off())
