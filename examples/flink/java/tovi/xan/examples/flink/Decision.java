// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.flink;

/** The model's decision on one applicant. */
public class Decision {
    public long id;
    public String label;
    public double score;

    /** For Flink's POJO serializer. */
    public Decision() {
    }

    public Decision(long id, String label, double score) {
        this.id = id;
        this.label = label;
        this.score = score;
    }

    /** "id,label,score", the score as Double.toString writes it (it reads back exactly). */
    @Override
    public String toString() {
        return id + "," + label + "," + score;
    }
}
