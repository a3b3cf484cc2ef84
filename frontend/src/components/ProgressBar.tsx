import { Box, Typography } from "@mui/material";
import { keyframes } from "@emotion/react";
import { alpha, palette, radius } from "../theme";

const shimmer = keyframes`
  0% { transform: translateX(-100%); }
  100% { transform: translateX(200%); }
`;

const pulse = keyframes`
  0%, 100% { opacity: 0.6; }
  50% { opacity: 1; }
`;

const RIVET = {
  position: "absolute",
  width: 10,
  height: 10,
  borderRadius: "50%",
  background: `radial-gradient(circle at 35% 35%, ${palette.metal.rivet}, ${palette.metal.rivetShade} 60%, ${palette.metal.dark})`,
  boxShadow: `inset 0 1px 1px ${alpha(palette.white, 0.2)}, 0 1px 2px ${alpha(palette.black, 0.6)}`,
  zIndex: 3,
} as const;

const CORNERS = [
  { top: -3, left: -3 },
  { top: -3, right: -3 },
  { bottom: -3, left: -3 },
  { bottom: -3, right: -3 },
];

// `value` is drawn limited to 0..100; the bar is active strictly between the two.
export function ProgressBar({ value, speed }: { value: number; speed?: string }) {
  const v = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  const active = v > 0 && v < 100;
  const glow = active
    ? `0 0 12px ${alpha(palette.gold.main, 0.5)}, 0 0 4px ${alpha(palette.gold.main, 0.3)}, inset 0 1px 1px ${alpha(palette.white, 0.3)}`
    : v === 100
      ? `0 0 16px ${alpha(palette.gold.main, 0.6)}, inset 0 1px 1px ${alpha(palette.white, 0.3)}`
      : "none";
  return (
    <Box sx={{ display: "flex", flexDirection: "column", gap: "8px" }}>
      <Box
        sx={{
          position: "relative",
          height: 36,
          background: `linear-gradient(180deg, ${palette.metal.light} 0%, ${palette.metal.mid} 40%, ${palette.metal.dark} 100%)`,
          borderRadius: radius.frame,
          border: `1px solid ${palette.metal.edge}`,
          boxShadow: `inset 0 1px 0 ${alpha(palette.white, 0.08)}, 0 2px 8px ${alpha(palette.black, 0.6)}, 0 0 1px 1px ${alpha(palette.black, 0.3)}`,
          padding: "4px",
        }}
      >
        {CORNERS.map((corner, i) => (
          <Box key={i} sx={{ ...RIVET, ...corner }} />
        ))}
        <Box
          sx={{
            position: "relative",
            width: "100%",
            height: "100%",
            borderRadius: radius.fill,
            background: `linear-gradient(180deg, ${palette.metal.trackDark} 0%, ${palette.metal.trackMid} 50%, ${palette.metal.trackLight} 100%)`,
            boxShadow: `inset 0 2px 4px ${alpha(palette.black, 0.8)}, inset 0 -1px 2px ${alpha(palette.black, 0.4)}`,
            overflow: "hidden",
          }}
        >
          <Box
            data-testid="progress-fill"
            style={{ width: `${v}%`, boxShadow: glow }}
            sx={{
              position: "absolute",
              top: 0,
              left: 0,
              height: "100%",
              borderRadius: radius.fill,
              background: `linear-gradient(180deg, ${palette.gold.light} 0%, ${palette.gold.main} 30%, ${palette.gold.dark} 70%, ${palette.gold.deep} 100%)`,
              transition: "width 0.3s ease-out",
            }}
          >
            {active && (
              <Box
                data-testid="progress-shimmer"
                sx={{
                  position: "absolute",
                  top: 0,
                  left: 0,
                  width: "50%",
                  height: "100%",
                  background: `linear-gradient(90deg, transparent 0%, ${alpha(palette.white, 0.15)} 50%, transparent 100%)`,
                  animation: `${shimmer} 2s ease-in-out infinite`,
                }}
              />
            )}
            <Box
              sx={{
                position: "absolute",
                top: 0,
                left: 0,
                width: "100%",
                height: "40%",
                borderRadius: `${radius.fill} ${radius.fill} 0 0`,
                background: `linear-gradient(180deg, ${alpha(palette.white, 0.2)} 0%, transparent 100%)`,
              }}
            />
          </Box>
          <Typography
            component="span"
            data-testid="progress-label"
            sx={{
              position: "absolute",
              top: "50%",
              left: "50%",
              transform: "translate(-50%, -50%)",
              fontSize: "13px",
              fontWeight: 700,
              color: palette.white,
              textShadow: `0 0 6px ${alpha(palette.black, 0.9)}, 0 1px 2px ${alpha(palette.black, 0.8)}, 0 0 12px ${alpha(palette.black, 0.5)}`,
              letterSpacing: "1px",
              zIndex: 2,
              ...(active ? { animation: `${pulse} 2.5s ease-in-out infinite` } : {}),
            }}
          >
            {v.toFixed(1)}%
          </Typography>
        </Box>
      </Box>
      {speed !== undefined && (
        <Box sx={{ display: "flex", justifyContent: "flex-end", px: "4px" }}>
          <Typography variant="caption" sx={{ color: "primary.main", fontWeight: 600 }}>
            {speed}
          </Typography>
        </Box>
      )}
    </Box>
  );
}
