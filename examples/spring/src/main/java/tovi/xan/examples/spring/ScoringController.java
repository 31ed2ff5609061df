// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.spring;

import java.util.List;
import java.util.Map;

import org.springframework.http.HttpStatus;
import org.springframework.http.ResponseEntity;
import org.springframework.web.bind.annotation.ExceptionHandler;
import org.springframework.web.bind.annotation.GetMapping;
import org.springframework.web.bind.annotation.PostMapping;
import org.springframework.web.bind.annotation.RequestBody;
import org.springframework.web.bind.annotation.RestController;

import tovi.xan.python.PythonException;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;

/**
 * The scoring endpoints over the model module {@code cancer_model}: its functions are found
 * once, when the controller is made, and called from the request threads.
 */
@RestController
public class ScoringController {
    private final PythonFunction scoreRow;
    private final PythonFunction scoreBatch;
    private final List<?> features;

    /**
     * Finds the model's functions.
     *
     * @param python the runtime the starter made
     */
    public ScoringController(PythonRuntime python) {
        this.scoreRow = python.function("cancer_model", "score_row");
        this.scoreBatch = python.function("cancer_model", "score_batch").withNumpyArrays();
        this.features = (List<?>) python.function("cancer_model", "feature_names").invoke();
    }

    /**
     * The names of the features a row has.
     *
     * @return the 30 names
     */
    @GetMapping("/features")
    public List<?> features() {
        return features;
    }

    /**
     * Scores one row.
     *
     * @param row each feature's value by name
     * @return {@code malignant} (the probability) and {@code label}
     */
    @PostMapping("/score")
    public Map<String, Object> score(@RequestBody Map<String, Double> row) {
        return scoreRow.call(row);
    }

    /**
     * Scores rows of the 30 features in the order of {@link #features()}.
     *
     * @param rows the rows
     * @return each row's probability of malignant
     */
    @PostMapping("/score/batch")
    public Object scoreBatch(@RequestBody double[][] rows) {
        return scoreBatch.invoke((Object) rows);
    }

    /**
     * A row the model refuses (a feature missing, a batch of the wrong width) is the client's
     * fault; any other failure of the model is the service's.
     *
     * @param failure what Python raised
     * @return the status and the Python error's type and message
     */
    @ExceptionHandler(PythonException.class)
    public ResponseEntity<Map<String, String>> failed(PythonException failure) {
        String type = failure.pythonType();
        boolean client = type.equals("KeyError") || type.equals("ValueError");
        return ResponseEntity.status(client ? HttpStatus.BAD_REQUEST : HttpStatus.INTERNAL_SERVER_ERROR)
                .body(Map.of("error", type, "message", failure.pythonMessage()));
    }
}
