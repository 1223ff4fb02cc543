// The glowing particles that rise through the backdrop.

export const PARTICLE_COUNT = 30;

const between = (low, high) => low + Math.random() * (high - low);

export function createParticles(container, count = PARTICLE_COUNT) {
  for (let i = 0; i < count; i++) {
    const particle = document.createElement('div');
    particle.className = 'particle';
    const size = between(2, 4);
    particle.style.left = `${between(0, 100)}%`;
    particle.style.bottom = '0';
    particle.style.width = `${size}px`;
    particle.style.height = `${size}px`;
    particle.style.animationDuration = `${between(8, 15)}s`;
    particle.style.animationDelay = `${between(0, 5)}s`;
    particle.style.setProperty('--drift', `${between(-50, 50)}px`);
    particle.style.opacity = String(between(0.3, 0.6));
    container.appendChild(particle);
  }
}
