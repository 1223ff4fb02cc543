import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    // Two cores: one browser per worker, two workers at most.
    maxWorkers: 2,
    projects: [
      {
        test: {
          name: 'unit',
          include: ['tests/unit/**/*.test.js'],
          environment: 'node',
        },
      },
      {
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.js'],
          environment: 'node',
          // Builds the page once against a loopback web host and serves it.
          globalSetup: ['tests/support/globalSetup.js'],
          testTimeout: 20000,
          hookTimeout: 60000,
        },
      },
    ],
  },
});
