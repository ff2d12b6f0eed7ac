# A short worked example: survival and cumulative incidence of two competing
# causes along the person-period rows of three subjects.
pch_survival <- tarnwick:::.pch_survival
pch_absolute_risk <- tarnwick:::.pch_absolute_risk
pch_absolute_risk_euler <- tarnwick:::.pch_absolute_risk_euler

rows <- data.frame(
  id = c(1L, 1L, 1L, 2L, 2L, 3L, 3L, 3L, 3L),
  dt = c(1, 1, 0.5, 1, 1, 1, 1, 1, 1),        # time spent in each interval
  relapse = c(0.10, 0.12, 0.15, 0.30, 0.35, 0.02, 0.02, 0.03, 0.05),
  death = c(0.05, 0.05, 0.06, 0.10, 0.12, 0.01, 0.01, 0.02, 0.02)
)
haz <- as.matrix(rows[c("relapse", "death")])

rows$surv <- pch_survival(rows$id, rows$dt, haz, FALSE)
rows$cif_relapse <- pch_absolute_risk(rows$id, rows$dt, haz, 1L, TRUE, FALSE)
rows$cif_death <- pch_absolute_risk(rows$id, rows$dt, haz, 2L, TRUE, FALSE)
rows$cif_relapse_euler <- pch_absolute_risk_euler(rows$id, rows$dt, haz, 1L, TRUE, FALSE)

cat("Interval hazards and predictions, one row per subject and interval:\n\n")
print(format(rows, digits = 4), row.names = FALSE)
cat(sprintf("\nsurvival + cumulative incidences = 1 on every row (largest deviation %.1e)\n",
            max(abs(rows$surv + rows$cif_relapse + rows$cif_death - 1))))
