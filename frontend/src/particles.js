// The glowing particles that rise through the backdrop.
import { MOTION_RATE } from './motion.js';

export const PARTICLE_COUNT = 30;

// How long one particle takes to rise through the window.
const RISE_SECONDS = { shortest: 8, longest: 15 };
const FEWEST_STEPS_PER_TENTH = Math.ceil((RISE_SECONDS.shortest * MOTION_RATE) / 10);
const MOST_STEPS_PER_TENTH = Math.floor((RISE_SECONDS.longest * MOTION_RATE) / 10);

const between = (low, high) => low + Math.random() * (high - low);
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

export function createParticles(container, count = PARTICLE_COUNT) {
  for (let i = 0; i < count; i++) {
    const particle = document.createElement('div');
    particle.className = 'particle';
    const size = between(2, 4);
    // The rise has a keyframe every tenth (style.css, float) and moves in steps of the motion
    // grid: a whole number of steps per tenth, and a delay of whole steps.
    const rise = between(RISE_SECONDS.shortest, RISE_SECONDS.longest);
    const stepsPerTenth = clamp(Math.round((rise * MOTION_RATE) / 10), FEWEST_STEPS_PER_TENTH, MOST_STEPS_PER_TENTH);
    const delaySteps = Math.round(between(0, 5) * MOTION_RATE);
    particle.style.left = `${between(0, 100)}%`;
    particle.style.bottom = '0';
    particle.style.width = `${size}px`;
    particle.style.height = `${size}px`;
    particle.style.animationDuration = `${(stepsPerTenth * 10) / MOTION_RATE}s`;
    particle.style.animationDelay = `${delaySteps / MOTION_RATE}s`;
    particle.style.animationTimingFunction = `steps(${stepsPerTenth})`;
    particle.style.setProperty('--drift', `${between(-50, 50)}px`);
    particle.style.opacity = String(between(0.3, 0.6));
    container.appendChild(particle);
  }
}
