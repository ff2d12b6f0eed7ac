# A register on the age scale: people enter at the age they are first seen
# (50 to 80), three competing causes of death, and an age group that
# changes at 70. Fitted on events and exposure by age interval, then risk
# from each person's current age, along a covariate path, drawn from a start
# with the left-truncated Aalen-Johansen estimate, and scored at landmarks.
library(tarnwick)
library(survival)
t0 <- proc.time()[["elapsed"]]
set.seed(2026)

n <- 20000
entry <- round(runif(n, 50, 80), 2)
smoker <- rbinom(n, 1, 0.3)
# cause-specific hazards rising with age (Gompertz-like); smoking doubles
# the first cause, and the second is half as high again from 70 on
haz <- function(age, smoker) cbind(cancer = 0.002 * exp(0.07 * (age - 50)) * (1 + smoker),
                                   cardio = 0.003 * exp(0.09 * (age - 50)) * (1 + 0.5 * (age >= 70)),
                                   other = 0.004 * exp(0.05 * (age - 50)))
age <- entry
exit <- rep(NA_real_, n)
cause <- integer(n)
for (a in seq(50, 99)) {               # one year at a time, constant within
  live <- is.na(exit) & age < a + 1
  if (!any(live)) next
  h <- haz(pmax(age[live], a), smoker[live])
  tot <- rowSums(h)
  w <- rexp(sum(live), tot)
  dt <- a + 1 - pmax(age[live], a)
  hit <- w < dt
  idx <- which(live)[hit]
  exit[idx] <- pmax(age[idx], a) + w[hit]
  cause[idx] <- apply(h[hit, , drop = FALSE], 1, function(p) sample(3, 1, prob = p))
  age[live] <- a + 1
}
end <- pmin(entry + runif(n, 5, 25), 100)
censored <- is.na(exit) | exit > end
exit[censored] <- end[censored]
cause[censored] <- 0L
d <- data.frame(id = seq_len(n), entry = entry, exit = exit, smoker = factor(smoker, 0:1, c("no", "yes")),
                event = factor(cause, 0:3, c("censored", "cancer", "cardio", "other")))

# the age group changes at 70: those who cross it get two rows
cross <- d$entry < 70 & d$exit > 70
young <- transform(d[cross, ], exit = 70, event = factor("censored", levels(d$event)))
old <- transform(d[cross, ], entry = 70)
rows <- rbind(d[!cross, ], young, old)
rows$group <- factor(ifelse(rows$entry >= 70, "70+", "<70"))
rows <- rows[order(rows$id, rows$entry), ]
cat(sprintf("%d people, %d rows; entry ages %.0f to %.0f\n", n, nrow(rows), min(entry), max(entry)))

# the grid starts at the earliest entry; breaks placed by the events
setup <- pch_setup(Surv(entry, exit, event) ~ 1, rows, id = "id",
                   learners = list(base = ~ intervals(),
                                   main = ~ intervals() + smoker + group,
                                   inter = ~ intervals() + smoker + group + smoker:group),
                   min_events = 40)
print(setup)
fit <- pch_fit(setup, rows)
print(fit)

# risk in the next 5 and 10 years from each person's current age
people <- data.frame(id = c("A", "B", "C"), age_now = c(55, 68, 75),
                     smoker = c("yes", "no", "yes"), group = c("<70", "<70", "70+"))
cat("\nRisk from current age, 5 and 10 years ahead (95% simulation intervals):\n")
p <- predict(fit, people, times = c(5, 10), start = "age_now", interval = "simulation",
             nsim = 300)
print(format(p[c("id", "start", "time", "cif_cancer", "cif_cancer_lower", "cif_cancer_upper",
                 "cif_cardio", "survival")], digits = 3), row.names = FALSE)

# a covariate path: person D, 66 now, moves to the older group at 70
path <- data.frame(id = "D", entry = c(66, 70), smoker = "yes", group = c("<70", "70+"))
cat("\nPerson D from 66, the age group changing at 70:\n")
print(format(predict(fit, path, times = c(2, 4, 10), start = 66), digits = 3), row.names = FALSE)

# curves from age 70 with the Aalen-Johansen estimate of those event-free then
png(file.path(tempdir(), "age-scale.png"), width = 1200, height = 420)
plot(fit, data.frame(smoker = c("no", "yes"), group = "70+"), start = 70,
     aalen_johansen = rows, xlab = "age")
invisible(dev.off())
cat(sprintf("\nCurves from age 70 written to %s\n", file.path(tempdir(), "age-scale.png")))

# landmark scoring: those alive and under observation at 65 and at 75, on
# their risk of death from cancer in the next 5 years
cat("\n")
print(pch_score(fit, rows, times = 5, cause = "cancer", start = c(65, 75)))
cat(sprintf("Done in %.1f seconds.\n", proc.time()[["elapsed"]] - t0))
