// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.flink;

/** How many applicants got one decision. */
public class DecisionCount {
    public String label;
    public long count;

    /** For Flink's POJO serializer. */
    public DecisionCount() {
    }

    public DecisionCount(String label, long count) {
        this.label = label;
        this.count = count;
    }

    /** "label,count". */
    @Override
    public String toString() {
        return label + "," + count;
    }
}
