// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.flink;

import java.util.Map;

/** One credit applicant, generated from its id alone so that any run sees the same ones. */
public class Applicant {
    public long id;
    public int age;
    public int income;
    public double debtRatio;
    public int latePayments;
    public double yearsAtAddress;
    public int hasGuarantor;

    /** For Flink's POJO serializer. */
    public Applicant() {
    }

    /** Returns applicant {@code id}: the same values for the same id on every machine. */
    public static Applicant generate(long id) {
        Applicant a = new Applicant();
        a.id = id;
        long h = mix(id);
        a.age = 18 + (int) Long.remainderUnsigned(h, 60);
        h = mix(h);
        a.income = 9000 + (int) Long.remainderUnsigned(h, 140_000);
        h = mix(h);
        a.debtRatio = Long.remainderUnsigned(h, 1000) / 1000.0;
        h = mix(h);
        a.latePayments = (int) Long.remainderUnsigned(h, 7);
        h = mix(h);
        a.yearsAtAddress = Long.remainderUnsigned(h, 300) / 10.0;
        h = mix(h);
        a.hasGuarantor = Long.remainderUnsigned(h, 5) == 0 ? 1 : 0;
        return a;
    }

    /** Returns the model's argument: six features, Integers and Doubles, by name. */
    public Map<String, Object> features() {
        return Map.of("age", age, "income", income, "debt_ratio", debtRatio,
                "late_payments", latePayments, "years_at_address", yearsAtAddress,
                "has_guarantor", hasGuarantor);
    }

    // SplitMix64's finaliser: consecutive ids give unrelated values.
    private static long mix(long z) {
        z += 0x9E3779B97F4A7C15L;
        z = (z ^ (z >>> 30)) * 0xBF58476D1CE4E5B9L;
        z = (z ^ (z >>> 27)) * 0x94D049BB133111EBL;
        return z ^ (z >>> 31);
    }
}
