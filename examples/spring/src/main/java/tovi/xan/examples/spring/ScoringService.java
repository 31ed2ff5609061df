// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.spring;

import org.springframework.boot.SpringApplication;
import org.springframework.boot.autoconfigure.SpringBootApplication;
import org.springframework.boot.context.event.ApplicationReadyEvent;
import org.springframework.context.event.EventListener;
import org.springframework.core.env.Environment;

/**
 * A REST service that scores rows with a scikit-learn model in Python, through the
 * auto-configured {@link tovi.xan.python.PythonRuntime} of the starter.
 */
@SpringBootApplication
public class ScoringService {
    /** Creates the application; Spring does. */
    public ScoringService() {}

    /**
     * Runs the service.
     *
     * @param args Spring Boot's command line, e.g. {@code --server.port=0}
     */
    public static void main(String[] args) {
        SpringApplication.run(ScoringService.class, args);
    }

    /**
     * Says where the service listens once it takes requests.
     *
     * @param ready the event
     */
    @EventListener
    public void ready(ApplicationReadyEvent ready) {
        Environment environment = ready.getApplicationContext().getEnvironment();
        String base = "http://localhost:" + environment.getProperty("local.server.port");
        System.out.println("scoring service: " + base + "/score (POST a JSON object of the "
                + "features in " + base + "/features); health: " + base + "/actuator/health/python;"
                + " meters: " + base + "/actuator/metrics/xanpy.calls");
    }
}
