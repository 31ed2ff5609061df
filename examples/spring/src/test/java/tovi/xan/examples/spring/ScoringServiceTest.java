// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.spring;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.util.Map;
import java.util.StringJoiner;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.junit.jupiter.api.Test;
import org.springframework.beans.factory.annotation.Autowired;
import org.springframework.beans.factory.annotation.Value;
import org.springframework.boot.test.context.SpringBootTest;

import tovi.xan.python.PythonRuntime;

/**
 * The service on a random port, called over HTTP by the JDK's client as any other client
 * would: each answer checked against the model called in-process.
 */
@SpringBootTest(webEnvironment = SpringBootTest.WebEnvironment.RANDOM_PORT)
class ScoringServiceTest {
    private static final Pattern MALIGNANT = Pattern.compile("\"malignant\":([-+0-9.eE]+)");
    private final HttpClient http = HttpClient.newHttpClient();

    @Value("${local.server.port}")
    private int port;
    @Autowired
    private PythonRuntime python;

    private HttpResponse<String> get(String path) throws Exception {
        return http.send(HttpRequest.newBuilder(URI.create("http://localhost:" + port + path))
                .build(), HttpResponse.BodyHandlers.ofString());
    }

    private HttpResponse<String> post(String path, String json) throws Exception {
        return http.send(HttpRequest.newBuilder(URI.create("http://localhost:" + port + path))
                .header("Content-Type", "application/json")
                .POST(HttpRequest.BodyPublishers.ofString(json)).build(),
                HttpResponse.BodyHandlers.ofString());
    }

    // A held-out row of the model as a JSON object, leaving out `omitted` (null: none).
    private String row(int index, String omitted) {
        Map<?, ?> row = (Map<?, ?>) python.function("cancer_model", "row_dict").invoke(index);
        StringJoiner json = new StringJoiner(",", "{", "}");
        row.forEach((name, value) -> {
            if (!name.equals(omitted)) {
                json.add("\"" + name + "\":" + value);
            }
        });
        return json.toString();
    }

    @Test
    void scoresRowsAsTheModelDoes() throws Exception {
        assertTrue(get("/features").body().contains("\"mean radius\""));
        for (int index : new int[] {0, 7, 42}) {
            HttpResponse<String> scored = post("/score", row(index, null));
            assertEquals(200, scored.statusCode(), scored.body());
            Matcher malignant = MALIGNANT.matcher(scored.body());
            assertTrue(malignant.find(), scored.body());
            Map<?, ?> expected = (Map<?, ?>) python.function("cancer_model", "score_row")
                    .invoke(python.function("cancer_model", "row_dict").invoke(index));
            assertEquals((double) expected.get("malignant"), Double.parseDouble(malignant.group(1)));
            assertTrue(scored.body().contains("\"label\":\"" + expected.get("label") + "\""));
        }
        HttpResponse<String> batch = post("/score/batch", "[[" + "1.0,".repeat(29) + "1.0]]");
        assertEquals(200, batch.statusCode(), batch.body());
        assertTrue(batch.body().matches("\\[[-+0-9.eE]+\\]"), batch.body());
    }

    @Test
    void aBadRowIsTheClientsFault() throws Exception {
        // request body -> the error type the answer names
        String[][] cases = {
                {"/score", row(3, "mean radius"), "KeyError"},
                {"/score/batch", "[[1.0, 2.0]]", "ValueError"}};
        for (String[] c : cases) {
            HttpResponse<String> refused = post(c[0], c[1]);
            assertEquals(400, refused.statusCode(), refused.body());
            assertTrue(refused.body().contains(c[2]), refused.body());
        }
    }

    @Test
    void healthAndMetersOverHttp() throws Exception {
        post("/score", row(1, null));
        HttpResponse<String> health = get("/actuator/health/python");
        assertEquals(200, health.statusCode(), health.body());
        assertTrue(health.body().contains("\"status\":\"UP\""), health.body());
        assertTrue(health.body().contains(python.pythonVersion()), health.body());
        HttpResponse<String> calls = get("/actuator/metrics/xanpy.calls?tag=function:score_row"
                + "&tag=outcome:success");
        assertEquals(200, calls.statusCode(), calls.body());
        assertTrue(calls.body().contains("\"COUNT\""), calls.body());
        assertEquals(200, get("/actuator/metrics/xanpy.wait").statusCode());
        assertEquals(200, get("/actuator/metrics/xanpy.calls.active").statusCode());
    }
}
