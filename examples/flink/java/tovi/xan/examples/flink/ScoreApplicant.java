// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.flink;

import java.util.Map;

import tovi.xan.flink.PythonMapFunction;
import tovi.xan.flink.PythonModel;

/** Scores an applicant with a model whose function returns {"label": str, "score": float}. */
public class ScoreApplicant extends PythonMapFunction<Applicant, Decision> {
    private static final long serialVersionUID = 1L;

    public ScoreApplicant(PythonModel model) {
        super(model);
    }

    @Override
    protected Map<String, ?> arguments(Applicant applicant) {
        return applicant.features();
    }

    @Override
    protected Decision result(Applicant applicant, Map<String, Object> result) {
        return new Decision(applicant.id, (String) result.get("label"),
                ((Number) result.get("score")).doubleValue());
    }
}
